/*
 * Checks which log files are removed when their guards go out of scope: an empty one is, while one
 * with content or one released by keep() stays.
 */
#include "cli/created_log_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

TEST(CreatedLogGuard, TakesBackOnlyAnEmptyLog) {
  // mkdtemp writes the final name over the X's, so it needs this mutable string.
  std::string pattern = (fs::temp_directory_path() / "pavix-guard-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path empty = dir / "a.jsonl";
  const fs::path written = dir / "b.jsonl";
  const fs::path kept = dir / "c.jsonl";
  std::ofstream(empty).flush();
  std::ofstream(written) << "{\"type\":\"header\"}\n";
  // Empty like a.jsonl, so only keep() can save it.
  std::ofstream(kept).flush();
  {
    CreatedLogGuard a(empty);
    CreatedLogGuard b(written);
    CreatedLogGuard c(kept);
    c.keep();
    CreatedLogGuard moved(std::move(a));  // the moved-from guard watches nothing
    // Destroying a guard whose file does not exist must pass quietly.
    CreatedLogGuard gone(dir / "missing.jsonl");
  }
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(written));
  EXPECT_TRUE(fs::exists(kept));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tevra::cli
