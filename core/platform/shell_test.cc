/*
 * Checks the bash lookup in two ways. The table of cases hands find_git_bash_in its whole
 * surroundings, so neither the real PATH nor the process-wide cache affects it, while the last
 * test goes through find_git_bash and the real environment. Scripts in a temporary folder stand in
 * for bash; they are looked up but not run.
 */
#include "core/platform/shell.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

using testing::TempDir;

void make_script(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  // The lookup takes a bash from PATH or the fallback only if it is executable, hence the chmod
  // after the write.
  testing::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), 0755);
}

TEST(FindGitBash, LookupOrder) {
  TempDir t("pavix-shell");
  const auto project = t / "project";
  const auto outside = t / "tools";
  make_script(project / "bin" / "bash");  // planted inside the working folder
  make_script(outside / "bin" / "bash");
  make_script(t / "fallback" / "bash");
  std::filesystem::create_directories(t / "empty");

  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::string path_var;
    std::filesystem::path fallback;
    std::optional<std::filesystem::path> want;  // none: not found
    BashNotFound::Kind kind = BashNotFound::Kind::kNotFound;
  };
  // A configured path that is no regular file ends the lookup with an error, even with a usable
  // bash on PATH. In "bin::.", bin finds the planted bash and rejects it, the empty entry is
  // skipped, and "." holds no bash, which leaves the fallback.
  const std::vector<Case> cases = {
      {"configured file wins over PATH", (outside / "bin" / "bash").string(), (project / "bin").string(),
       t / "fallback" / "bash", outside / "bin" / "bash"},
      {"configured folder", (outside / "bin").string(), (outside / "bin").string(), t / "fallback" / "bash",
       std::nullopt, BashNotFound::Kind::kConfiguredMissing},
      {"configured missing", (t / "nope").string(), (outside / "bin").string(), t / "fallback" / "bash", std::nullopt,
       BashNotFound::Kind::kConfiguredMissing},
      {"project bash skipped, next PATH entry used", std::nullopt,
       (project / "bin").string() + ":" + (t / "empty").string() + ":" + (outside / "bin").string(),
       t / "fallback" / "bash", outside / "bin" / "bash"},
      {"relative and empty entries resolve inside the project", std::nullopt, "bin::.", t / "fallback" / "bash",
       t / "fallback" / "bash"},
      {"nothing on PATH: fallback", std::nullopt, (t / "empty").string(), t / "fallback" / "bash",
       t / "fallback" / "bash"},
      {"nothing at all", std::nullopt, (t / "empty").string(), t / "missing-bash", std::nullopt},
  };
  for (const auto& c : cases) {
    // Filled by position: the working folder comes before the fallback, and swapping these two
    // paths would still compile.
    BashLookupEnv env{c.configured, c.path_var, project, c.fallback};
    auto got = find_git_bash_in(env);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
    }
  }
}

TEST(FindGitBash, ErrorTexts) {
  BashNotFound missing{BashNotFound::Kind::kConfiguredMissing, "/opt/x/bash"};
  EXPECT_EQ(missing.to_string(),
            "TEVRA_GIT_BASH_PATH points at /opt/x/bash, which does not exist. Set it to your bash "
            "executable, or unset it to auto-detect.");
  // The trailing "=" matches only the export line of the not-found text.
  EXPECT_NE(BashNotFound{}.to_string().find("TEVRA_GIT_BASH_PATH="), std::string::npos);
}

TEST(FindGitBash, ProcessLookupIsCachedAfterSuccess) {
  TempDir t("pavix-shell");
  make_script(t / "bash");
  testing::ScopedEnv configured(kGitBashPathVar, (t / "bash").string());
  auto first = find_git_bash();
  ASSERT_TRUE(first.has_value());
  // With the file gone, a fresh lookup would fail with kConfiguredMissing, so the second success
  // can only come from the cache. The cache is never cleared: an earlier success in this process
  // would make both calls return that path instead.
  std::filesystem::remove(t / "bash");
  auto second = find_git_bash();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tevra::platform
