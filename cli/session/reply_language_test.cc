/*
 * Checks the precedence of the reply language sources against real settings files in a temporary
 * folder. The single test builds up its state step by step: no settings, then a user language,
 * then a project file that does not parse. The order of the expectations therefore matters.
 */
#include "cli/session/reply_language.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>

#include "core/permissions/settings.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// Points the user settings folder into the test's folder for the test's duration.
class TevraHomeGuard {
 public:
  // Remembers whether the variable was set at all, so that the destructor can tell restoring an
  // old value from removing the variable.
  explicit TevraHomeGuard(const fs::path& dir) {
    if (const char* old = ::getenv("TEVRA_HOME")) old_ = old;
    ::setenv("TEVRA_HOME", dir.c_str(), 1);
  }
  ~TevraHomeGuard() {
    if (old_)
      ::setenv("TEVRA_HOME", old_->c_str(), 1);
    else
      ::unsetenv("TEVRA_HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(ReplyLanguage, OptionThenVariableThenSettings) {
  // mkdtemp replaces the X characters in place, so `root` must be taken from `pattern` after the
  // call.
  std::string pattern = (fs::temp_directory_path() / "pavix-language-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path home = root / "home";
  const fs::path project = root / "project";
  // Must be in force before the layer paths are asked for and any settings are loaded.
  TevraHomeGuard guard(home / ".pavix");
  const auto paths = permissions::settings_layer_paths(home, project);
  fs::create_directories(paths.user.parent_path());
  fs::create_directories(project / ".pavix");

  EXPECT_EQ(resolve_language(std::nullopt, home, project, tevra::testing::env_of({})), std::nullopt);
  std::ofstream(paths.user) << R"({"language":"  German "})";
  EXPECT_EQ(resolve_language(std::nullopt, home, project, tevra::testing::env_of({})), "German");
  // Blank option and variable fall through to the next source.
  EXPECT_EQ(resolve_language(std::string("  "), home, project, tevra::testing::env_of({{"PAVIX_LANGUAGE", " "}})),
            "German");
  EXPECT_EQ(resolve_language(std::nullopt, home, project, tevra::testing::env_of({{"PAVIX_LANGUAGE", " French "}})),
            "French");
  EXPECT_EQ(
      resolve_language(std::string(" English "), home, project, tevra::testing::env_of({{"PAVIX_LANGUAGE", "French"}})),
      "English");
  // Settings that cannot be loaded count as absent.
  std::ofstream(project / ".pavix" / "settings.json") << "{not json";
  // The user file still says German, but the broken project file fails the whole layered load, so
  // no language is left.
  EXPECT_EQ(resolve_language(std::nullopt, home, project, tevra::testing::env_of({})), std::nullopt);
  // With an error code the removal reports a failure instead of throwing.
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tevra::cli
