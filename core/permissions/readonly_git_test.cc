#include "core/permissions/readonly_git.h"

#include <gtest/gtest.h>

#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// A repository whose own settings name a program: the git commands that would start it are not
// run by the read-only shortcut, unless they turn it off; the others, and every command of a
// repository that names none, are.
TEST(ReadOnlyGit, CommandsThatCouldStartARepositoryProgram) {
  struct Case {
    std::string kind;
    std::vector<std::string> may_run;
    std::vector<std::string> cannot;
  };
  const Case cases[] = {
      {"fsmonitor",
       {"git status", "git diff", "git ls-files -m", "ls && git status --short"},
       {"git log --oneline", "git show HEAD"}},
      {"external diff", {"git diff", "git diff --stat"}, {"git diff --no-ext-diff", "git log -p", "git status"}},
      {"textconv", {"git diff", "git log -p", "git show"}, {"git diff --no-textconv --no-ext-diff", "git status"}},
      {"clean filter", {"git status", "git diff"}, {"git log --oneline"}},
      {"index hook", {"git status"}, {"git log", "git ls-files"}},
  };
  for (const auto& c : cases) {
    tevra::testing::TempDir root("pavix-ro-git");
    const fs::path repo = root / "repo";
    tevra::testing::make_git_trap(repo, root / "marker", c.kind);
    for (const std::string& line : c.may_run) {
      EXPECT_TRUE(git_command_may_run_repository_programs(line, repo.string())) << c.kind << ": " << line;
    }
    for (const std::string& line : c.cannot) {
      EXPECT_FALSE(git_command_may_run_repository_programs(line, repo.string())) << c.kind << ": " << line;
    }
    EXPECT_FALSE(fs::exists(root / "marker")) << c.kind << ": reading the settings ran the program";
  }
}

TEST(ReadOnlyGit, PlainRepositoriesAndTheUsersOwnSettings) {
  tevra::testing::TempDir root("pavix-ro-git");
  const fs::path repo = root / "repo";
  tevra::testing::make_git_trap(repo, root / "marker", "none");
  for (const char* line : {"git status", "git diff", "git log -p", "ls", "cat a.txt"}) {
    EXPECT_FALSE(git_command_may_run_repository_programs(line, repo.string())) << line;
  }
  // A program named in the user's own settings is the user's choice.
  tevra::testing::write_file(root / "global.gitconfig", "[diff]\n\texternal = /bin/true\n");
  tevra::testing::ScopedEnv global("GIT_CONFIG_GLOBAL", (root / "global.gitconfig").string());
  EXPECT_FALSE(git_command_may_run_repository_programs("git diff", repo.string()));
  // Submodules run git with settings of their own.
  tevra::testing::write_file(repo / ".gitmodules", "[submodule \"m\"]\n\tpath = m\n\turl = ./m\n");
  EXPECT_TRUE(git_command_may_run_repository_programs("git status", repo.string()));
  EXPECT_FALSE(git_command_may_run_repository_programs("git status --ignore-submodules=all", repo.string()));
  // A folder without a repository, and a line without git.
  EXPECT_FALSE(git_command_may_run_repository_programs("git status", root.path().string()));
  EXPECT_FALSE(git_command_may_run_repository_programs("ls", "/nonexistent/folder"));
}

}  // namespace
}  // namespace tevra::permissions
