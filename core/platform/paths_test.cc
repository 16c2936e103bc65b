/*
 * Checks the folder lookups under changed environment variables, and folder creation inside
 * temporary folders. Each ScopedEnv sits in a scope of its own, so one case's value is not meant
 * to reach the next.
 */
#include "core/platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

using testing::mode_of;
using testing::ScopedEnv;
using testing::TempDir;

TEST(EnvNonempty, EmptyValueCountsAsUnset) {
  {
    ScopedEnv var("PAVIX_TEST_OVERRIDE", "");
    EXPECT_EQ(env_nonempty("PAVIX_TEST_OVERRIDE"), std::nullopt);
    EXPECT_EQ(dir_from_env("PAVIX_TEST_OVERRIDE", "/fallback"), "/fallback");
  }
  {
    ScopedEnv var("PAVIX_TEST_OVERRIDE", std::nullopt);
    EXPECT_EQ(env_nonempty("PAVIX_TEST_OVERRIDE"), std::nullopt);
  }
  {
    ScopedEnv var("PAVIX_TEST_OVERRIDE", "/somewhere");
    EXPECT_EQ(env_nonempty("PAVIX_TEST_OVERRIDE"), "/somewhere");
    EXPECT_EQ(dir_from_env("PAVIX_TEST_OVERRIDE", "/fallback"), "/somewhere");
  }
}

TEST(HomeDir, PrefersHomeThenPasswordEntry) {
  {
    ScopedEnv home("HOME", "/custom/home");
    EXPECT_EQ(home_dir(), std::filesystem::path("/custom/home"));
    EXPECT_EQ(user_settings_dir(), std::filesystem::path("/custom/home/.pavix"));
  }
  // getpwuid returns shared static storage; home_dir uses getpwuid_r with its own buffer, so
  // `entry` stays usable through the loop.
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // HOME empty, then HOME absent: both must lead to the password entry.
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), std::filesystem::path(entry->pw_dir));
  }
}

TEST(TempDir, TmpdirWhenNonEmpty) {
  {
    ScopedEnv tmp("TMPDIR", "/var/scratch");
    EXPECT_EQ(temp_dir(), "/var/scratch");
  }
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(temp_dir(), "/tmp");
  }
}

TEST(EnsurePrivateDir, CreatesEveryMissingLevelPrivate) {
  // Opened up to 0755 so that a call tightening folders that already exist would show in the last
  // mode check.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto nested = dir / "a/b/c";
  ASSERT_TRUE(ensure_private_dir(nested).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  for (auto p : {dir / "a", dir / "a/b", nested}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(dir.path()), 0755u) << "an existing folder keeps its mode";

  // Idempotent, also with a trailing slash.
  EXPECT_TRUE(ensure_private_dir(nested.string() + "/").has_value());
}

TEST(EnsurePrivateDir, FileInTheWayIsAnError) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  // mkdir reports EEXIST for "file", stat finds no folder there, and the walk stops with ENOTDIR
  // before it reaches "sub".
  auto result = ensure_private_dir(dir / "file/sub");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find("file"), std::string::npos);
  EXPECT_NE(result.error().code, 0);
}

}  // namespace
}  // namespace tevra::platform
