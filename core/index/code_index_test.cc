/*
 * Checks the shipped code index through its public functions alone. The first test opens the
 * engine, puts each query to it, asks for a build and a refresh, then compares error and symbol
 * texts. The second works out index folders with HOME and TEVRA_HOME pointed into a temporary
 * folder by scoped guards, so the expected paths do not depend on the real home folder.
 */
#include "core/index/code_index.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/session/writer.h"
#include "tests/support/testing/testing.h"

namespace tevra::index {
namespace {

namespace fs = std::filesystem;

TEST(CodeIndex, TheShippedEngineIndexesNothing) {
  const auto engine = code_index_open();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine, code_index_open());
  EXPECT_EQ(engine->skeleton(1000, {"a.cc"}), std::nullopt);
  EXPECT_TRUE(engine->find_definitions("foo").empty());
  EXPECT_TRUE(engine->find_callers("foo").empty());
  EXPECT_TRUE(engine->search_symbols("foo", SymbolKind::kFn, std::nullopt, 10).empty());
  EXPECT_TRUE(engine->outline("a.cc").empty());
  EXPECT_TRUE(engine->file_dependencies("a.cc").empty());
  const auto built = engine->build("/src");
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_string(), "index disabled (feature off or config disabled)");
  // Unlike build, refresh succeeds, so a sync against this engine is not an error.
  EXPECT_TRUE(engine->refresh().has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The I/O kind puts "io: " before its message; the other kind gives it unchanged.
  EXPECT_EQ((IndexError{IndexError::Kind::kIo, "denied"}).to_string(), "io: denied");
  EXPECT_EQ((IndexError{IndexError::Kind::kOther, "odd"}).to_string(), "odd");
  EXPECT_EQ(symbol_kind_label(SymbolKind::kFn), "fn");
  EXPECT_EQ(symbol_kind_label(SymbolKind::kInterface), "interface");
  EXPECT_EQ(symbol_kind_label(SymbolKind::kOther), "other");
}

TEST(CodeIndex, FoldersFollowTevraHomeAndTheCanonicalProjectPath) {
  testing::TempDir tmp("pavix-index");
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  testing::ScopedEnv home("HOME", (tmp / "home").string());
  std::optional<testing::ScopedEnv> tevra;
  tevra.emplace("TEVRA_HOME", (tmp / "th").string());
  EXPECT_EQ(index_root_dir(), tmp / "th" / "index");
  // A link and the folder it names share one index.
  const fs::path real = fs::canonical(tmp / "real");
  // The expected hash takes the canonical path because the temporary folder may itself lie behind
  // a link.
  EXPECT_EQ(index_project_dir(tmp / "link"), tmp / "th" / "index" / session::session_cwd_hash(real.string()));
  // A path that cannot be resolved is hashed as given.
  EXPECT_EQ(index_project_dir("/no/such/dir"), tmp / "th" / "index" / session::session_cwd_hash("/no/such/dir"));

  // Empty counts as unset: never a relative folder inside the project.
  tevra.reset();
  tevra.emplace("TEVRA_HOME", "");
  EXPECT_EQ(index_root_dir(), tmp / "home" / ".pavix" / "index");
  tevra.reset();
  tevra.emplace("TEVRA_HOME", std::nullopt);
  EXPECT_EQ(index_root_dir(), tmp / "home" / ".pavix" / "index");
}

}  // namespace
}  // namespace tevra::index
