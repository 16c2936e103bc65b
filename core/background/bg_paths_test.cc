/*
 * Checks the folder layout under a temporary TEVRA_HOME, the error when no home can be found, and
 * the rule for task ids. The id table runs through both the validator and the path builder, so the
 * two cannot drift apart.
 */
#include "core/background/bg_paths.h"

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::background {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(BgPaths, FoldersFollowTevraHome) {
  TempDir home;
  ScopedEnv env("TEVRA_HOME", home.path().string());
  EXPECT_EQ(*tevra_home_dir(), home.path());
  EXPECT_EQ(*bg_root_dir(), home.path() / "bg");
  // A negative pid keeps its sign in the folder name.
  EXPECT_EQ(*bg_task_dir(-3), home.path() / "bg" / "-3");
  EXPECT_EQ(*bg_task_dir(123), home.path() / "bg" / "123");
}

TEST(BgPaths, NoHomeFolderIsNotFound) {
  ScopedEnv tevra("TEVRA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  // The password database still knows the user in most environments; only check the wording
  // when it does not.
  auto dir = bg_root_dir();
  if (!dir) {
    EXPECT_EQ(dir.error().kind, BgIoError::Kind::kNotFound);
    EXPECT_EQ(dir.error().to_string(), "no home dir");
  }
}

TEST(BgPaths, TaskIdsMustBeOnePlainComponent) {
  TempDir home;
  ScopedEnv env("TEVRA_HOME", home.path().string());
  struct Case {
    std::string id;
    bool valid;
  };
  // Dots inside a name are fine, as "a.b" shows; the whole names "." and ".." are not. The NUL
  // case passes its length, since the literal alone would shrink to the valid id "a".
  const Case cases[] = {{"20250301-081502-1a2b3c4d", true},
                        {"7", true},
                        {"a.b", true},
                        {"", false},
                        {".", false},
                        {"..", false},
                        {"../..", false},
                        {"a/b", false},
                        {"/etc", false},
                        {"a\\b", false},
                        {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(bg_task_id_valid(c.id), c.valid) << c.id;
    auto dir = bg_task_dir_for_id(c.id);
    EXPECT_EQ(dir.has_value(), c.valid) << c.id;
    if (!c.valid) {
      // A malformed id reports the same kind as an absent task, which is what lets bg_meta_load
      // answer none for it.
      EXPECT_EQ(dir.error().kind, BgIoError::Kind::kNotFound);
    }
  }
}

}  // namespace
}  // namespace tevra::background
