/*
 * Runs the guard against real files in a fresh temporary directory. Each test lets its guards go
 * out of scope in an inner block, since the removal happens in their destructors, and then looks
 * at what is left on disk.
 */
#include "cli/session/created_log_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

TEST(CreatedLogGuard, TakesBackOnlyAnEmptyLog) {
  // mkdtemp overwrites the X's in place, so the string must be mutable and `dir` is taken from it
  // afterwards.
  std::string pattern = (fs::temp_directory_path() / "pavix-guard-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path empty = dir / "a.jsonl";
  const fs::path written = dir / "b.jsonl";
  const fs::path kept = dir / "c.jsonl";
  // The temporary stream creates a zero-byte file and closes it at the end of the statement.
  std::ofstream(empty).flush();
  std::ofstream(written) << "{\"type\":\"header\"}\n";
  std::ofstream(kept).flush();
  {
    CreatedLogGuard a(empty);
    CreatedLogGuard b(written);
    CreatedLogGuard c(kept);
    c.keep();
    CreatedLogGuard moved(std::move(a));  // the moved-from guard watches nothing
    // A path with no file is not a regular file, so the guard returns without removing anything.
    CreatedLogGuard gone(dir / "missing.jsonl");
  }
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(written));
  EXPECT_TRUE(fs::exists(kept));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The session folder beside a taken-back log goes with it only while it holds nothing but an
// empty scratchpad.
TEST(CreatedLogGuard, TakesBackTheEmptySessionFolderToo) {
  std::string pattern = (fs::temp_directory_path() / "pavix-guard-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directories(dir / "a" / "scratchpad");
  fs::create_directories(dir / "b" / "scratchpad");
  // This note makes removing the scratchpad fail, and with it the folder `b`, though the empty
  // b.jsonl still goes.
  std::ofstream(dir / "b" / "scratchpad" / "notes.md") << "kept";
  std::ofstream(dir / "a.jsonl").flush();
  std::ofstream(dir / "b.jsonl").flush();
  {
    CreatedLogGuard a(dir / "a.jsonl");
    CreatedLogGuard b(dir / "b.jsonl");
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b.jsonl"));
  EXPECT_TRUE(fs::exists(dir / "b" / "scratchpad" / "notes.md"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tevra::cli
