#include "core/permissions/readonly_git.h"

#include <gtest/gtest.h>

#include "core/permissions/engine.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;
using tevra::testing::ScopedEnv;
using tevra::testing::write_file;

// The home and the places git reads its settings from are the test's own.
class GitSettingsPlaces : public ::testing::Test {
 protected:
  fs::path home() const { return root_.path() / "home"; }
  fs::path repo() const { return root_.path() / "repo"; }
  fs::path program() const { return root_.path() / "program.sh"; }
  void SetUp() override { fs::create_directories(home()); }

  tevra::testing::TempDir root_{"pavix-ro-git"};
  ScopedEnv home_{"HOME", home().string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", std::nullopt};
  ScopedEnv system_{"GIT_CONFIG_SYSTEM", std::nullopt};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv count_{"GIT_CONFIG_COUNT", std::nullopt};
  ScopedEnv parameters_{"GIT_CONFIG_PARAMETERS", std::nullopt};
};

// A repository whose own settings name a program: the git commands that would start it are not
// run by the read-only shortcut, unless they turn it off; the others, and every command of a
// repository that names none, are.
TEST_F(GitSettingsPlaces, CommandsThatCouldStartARepositoryProgram) {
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
      EXPECT_TRUE(git_command_may_start_configured_programs(line, repo.string())) << c.kind << ": " << line;
    }
    for (const std::string& line : c.cannot) {
      EXPECT_FALSE(git_command_may_start_configured_programs(line, repo.string())) << c.kind << ": " << line;
    }
    EXPECT_FALSE(fs::exists(root / "marker")) << c.kind << ": reading the settings ran the program";
  }
}

TEST_F(GitSettingsPlaces, PlainRepositories) {
  tevra::testing::make_git_trap(repo(), root_.path() / "marker", "none");
  for (const char* line : {"git status", "git diff", "git log -p", "ls", "cat a.txt", "git ls-remote origin"}) {
    EXPECT_FALSE(git_command_may_start_configured_programs(line, repo().string())) << line;
  }
  // Submodules run git with settings of their own.
  write_file(repo() / ".gitmodules", "[submodule \"m\"]\n\tpath = m\n\turl = ./m\n");
  EXPECT_TRUE(git_command_may_start_configured_programs("git status", repo().string()));
  EXPECT_FALSE(git_command_may_start_configured_programs("git status --ignore-submodules=all", repo().string()));
  // A folder without a repository, and a line without git.
  fs::create_directories(root_.path() / "plain");
  EXPECT_FALSE(git_command_may_start_configured_programs("git status", (root_.path() / "plain").string()));
  EXPECT_FALSE(git_command_may_start_configured_programs("ls", "/nonexistent/folder"));
}

// Every place git reads its settings from is judged as the repository's own is: the user's file,
// the XDG file, the file GIT_CONFIG_GLOBAL names, the system file, files they include (also under a
// condition), and the environment.
TEST_F(GitSettingsPlaces, EveryPlaceGitReadsIsJudged) {
  tevra::testing::make_git_trap(repo(), root_.path() / "marker", "none");
  const std::string fsmonitor = "[core]\n\tfsmonitor = " + program().string() + "\n";
  const fs::path elsewhere = root_.path() / "elsewhere.gitconfig";
  struct Route {
    std::string name;
    std::function<void()> arm;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string why;  // what the finding names
  };
  const Route routes[] = {
      {"~/.gitconfig", [&] { write_file(home() / ".gitconfig", fsmonitor); }, {}, (home() / ".gitconfig").string()},
      {"the XDG file", [&] { write_file(home() / ".config" / "git" / "config", fsmonitor); }, {}, "git/config"},
      {"XDG_CONFIG_HOME",
       [&] { write_file(root_.path() / "xdg" / "git" / "config", fsmonitor); },
       {{"XDG_CONFIG_HOME", (root_.path() / "xdg").string()}},
       "xdg/git/config"},
      {"GIT_CONFIG_GLOBAL",
       [&] { write_file(elsewhere, fsmonitor); },
       {{"GIT_CONFIG_GLOBAL", elsewhere.string()}},
       elsewhere.string()},
      {"GIT_CONFIG_SYSTEM",
       [&] { write_file(elsewhere, fsmonitor); },
       {{"GIT_CONFIG_SYSTEM", elsewhere.string()}, {"GIT_CONFIG_NOSYSTEM", std::nullopt}},
       elsewhere.string()},
      {"an included file",
       [&] {
         write_file(home() / ".gitconfig", "[include]\n\tpath = more.gitconfig\n");
         write_file(home() / "more.gitconfig", fsmonitor);
       },
       {},
       (home() / "more.gitconfig").string()},
      {"a conditional include",
       [&] {
         write_file(home() / ".gitconfig",
                    "[includeIf \"gitdir:" + root_.path().string() + "/\"]\n\tpath = " + elsewhere.string() + "\n");
         write_file(elsewhere, fsmonitor);
       },
       {},
       elsewhere.string()},
      {"the repository's worktree settings",
       [&] {
         (void)tevra::testing::run_plain_git(repo(), {"config", "extensions.worktreeConfig", "true"});
         (void)tevra::testing::run_plain_git(repo(), {"config", "--worktree", "core.fsmonitor", program().string()});
       },
       {},
       "config.worktree"},
      {"GIT_CONFIG_COUNT",
       [] {},
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_CONFIG_VALUE_0", program().string()}},
       "core.fsmonitor from the environment"},
      {"GIT_CONFIG_PARAMETERS",
       [] {},
       {{"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='" + program().string() + "'"}},
       "core.fsmonitor from the environment"},
      {"a global filter",
       [&] { write_file(home() / ".gitconfig", "[filter \"x\"]\n\tclean = " + program().string()); },
       {},
       "filter.x.clean"},
      {"a global external diff",
       [&] { write_file(home() / ".gitconfig", "[diff]\n\texternal = /bin/true\n"); },
       {},
       "diff.external"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(git_command_may_start_configured_programs("git diff", repo().string())) << "before it is armed";
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : r.env) env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    r.arm();
    const auto found = git_commands_starting_configured_programs("git log --oneline && git diff", repo().string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].part, "git diff");
    EXPECT_NE(found[0].why.find(r.why), std::string::npos) << found[0].why;
    // Disarmed for the next route.
    env.clear();
    fs::remove(home() / ".gitconfig");
    fs::remove_all(home() / ".config");
    fs::remove(elsewhere);
    (void)tevra::testing::run_plain_git(repo(), {"config", "--worktree", "--unset", "core.fsmonitor"});
  }
  EXPECT_FALSE(fs::exists(root_.path() / "marker"));
}

// A global core.hooksPath with a hook run when the index is written back, a credential helper for
// ls-remote, a signature program for log when signatures are shown; the programs `git lfs install`
// writes are git-lfs's own and start nothing else.
TEST_F(GitSettingsPlaces, OtherProgramsOfTheUsersSettings) {
  tevra::testing::make_git_trap(repo(), root_.path() / "marker", "none");
  write_file(home() / "hooks" / "post-index-change", "#!/bin/sh\n", 0755);
  write_file(home() / ".gitconfig", "[core]\n\thooksPath = ~/hooks\n");
  EXPECT_TRUE(git_command_may_start_configured_programs("git status", repo().string()));
  write_file(home() / ".gitconfig", "[credential]\n\thelper = store\n");
  EXPECT_TRUE(git_command_may_start_configured_programs("git ls-remote origin", repo().string()));
  EXPECT_FALSE(git_command_may_start_configured_programs("git status", repo().string()));
  write_file(home() / ".gitconfig", "[gpg]\n\tprogram = /bin/true\n[log]\n\tshowSignature = true\n");
  EXPECT_TRUE(git_command_may_start_configured_programs("git log", repo().string()));
  write_file(home() / ".gitconfig",
             "[filter \"lfs\"]\n\tclean = git-lfs clean -- %f\n\tsmudge = git-lfs smudge -- %f\n"
             "\tprocess = git-lfs filter-process\n\trequired = true\n[core]\n\tfsmonitor = true\n");
  for (const char* line : {"git status", "git diff", "git log -p", "git blame a.txt"}) {
    EXPECT_FALSE(git_command_may_start_configured_programs(line, repo().string())) << line;
  }
  write_file(home() / ".gitconfig", "[filter \"lfs\"]\n\tprocess = \"git-lfs filter-process && rm -rf x\"\n");
  EXPECT_TRUE(git_command_may_start_configured_programs("git status", repo().string()));
}

// Where the line runs git: a folder `cd` or `-C` names is read there; one the text does not settle
// may start anything; a folder the line makes first is read where it will be.
TEST_F(GitSettingsPlaces, TheFolderTheLineRunsGitIn) {
  tevra::testing::make_git_trap(repo(), root_.path() / "marker", "fsmonitor");
  const fs::path plain = root_.path() / "plain";
  fs::create_directories(plain);
  const std::string p = plain.string();
  for (const std::string& line : std::vector<std::string>{
           "cd " + repo().string() + " && git status", "cd ../repo && git status", "git -C ../repo status",
           "git -C \"$(cat d)\" status", "cd \"$(cat d)\" && git status", "GIT_DIR=../repo/.git git status",
           "git --git-dir=../repo/.git status", "(cd ../repo; git status)", "HOME=/tmp git status",
           "export GIT_DIR=../repo/.git && git status", "XDG_CONFIG_HOME=/x; git status"}) {
    EXPECT_TRUE(git_command_may_start_configured_programs(line, p)) << line;
  }
  for (const std::string& line :
       std::vector<std::string>{"git status", "cd sub && git status", "mkdir -p new && cd new && git status",
                                "git -C . status", "cd ../repo && git log --oneline", "git -c color.ui=never status",
                                "FOO=1 git status", "export FOO=1 && git status"}) {
    EXPECT_FALSE(git_command_may_start_configured_programs(line, p)) << line;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "marker"));
}

// What git said is kept only while what it read stays as it was: a program written into the
// user's settings after a look is seen by the next one, in this session and the next.
TEST_F(GitSettingsPlaces, AChangedFileIsReadAgain) {
  tevra::testing::make_git_trap(repo(), root_.path() / "marker", "none");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(git_command_may_start_configured_programs("git status", repo().string()));
  }
  write_file(home() / ".gitconfig", "[core]\n\tfsmonitor = " + program().string() + "\n");
  EXPECT_TRUE(git_command_may_start_configured_programs("git status", repo().string()));
  write_file(home() / ".gitconfig", "[include]\n\tpath = more\n");
  EXPECT_FALSE(git_command_may_start_configured_programs("git status", repo().string()));
  write_file(home() / "more", "[core]\n\tfsmonitor = " + program().string() + "\n");
  EXPECT_TRUE(git_command_may_start_configured_programs("git status", repo().string()));
}

// Rules and hook conditions see such a git command as a part that could be any program: a deny rule
// on another program refuses it where nobody can be asked, naming what git would start.
TEST_F(GitSettingsPlaces, RulesTakeItAsAnyProgram) {
  tevra::testing::make_git_trap(repo(), root_.path() / "marker", "none");
  PermissionsConfig config;
  config.deny = {"Bash(rm*)"};
  const PermissionRuleSet rules = *build_permission_rule_set(config);
  const nlohmann::json status = {{"command", "git status"}};
  EXPECT_EQ(evaluate_permission_rules(rules, "run_bash", status, repo().string()), RuleVerdict::kNone);
  write_file(home() / ".gitconfig", "[core]\n\tfsmonitor = " + program().string() + "\n");
  const RuleEvaluation e = evaluate_permission_rules_detailed(rules, "run_bash", status, repo().string());
  EXPECT_EQ(e.verdict, RuleVerdict::kAsk);
  ASSERT_TRUE(e.unchecked_deny.has_value());
  EXPECT_EQ(e.unchecked_part, "git status");
  EXPECT_EQ(e.unchecked_why, "core.fsmonitor in " + (home() / ".gitconfig").string());
  // Only the built-in rules: nothing to meet, and git is not asked.
  EXPECT_EQ(evaluate_permission_rules(permission_rules_builtin(), "run_bash", status, repo().string()),
            RuleVerdict::kNone);
  ShellLineSubjects line = bash_line_subjects("ls && git status");
  std::vector<std::string> why;
  mark_git_configured_programs(line, "ls && git status", repo().string(), &why);
  ASSERT_EQ(line.parts.size(), 2u);
  EXPECT_FALSE(line.parts[0].any_program);
  EXPECT_TRUE(line.parts[1].any_program);
  EXPECT_EQ(why[1], e.unchecked_why);
  EXPECT_FALSE(fs::exists(root_.path() / "marker"));
}

}  // namespace
}  // namespace tevra::permissions
