#include "core/platform/git_process.h"

#include <gtest/gtest.h>

#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

// pavix's own git is the user's, found on PATH: a folder put ahead of PATH for the commands the
// model runs (a plugin's bin/) holds no git that pavix would run.
TEST(OwnGit, RunsTheUsersGitWhateverFoldersTheModelsCommandsSee) {
  testing::TempDir dir;
  testing::write_file(dir / "bin/git", "#!/bin/sh\necho planted\n", 0755);
  set_command_path_dirs({dir / "bin"});
  for (const auto& args : {std::vector<std::string>{"version"}, std::vector<std::string>{"status", "--porcelain"}}) {
    SpawnOptions options = own_git_spawn_options(args, dir.path());
    ASSERT_FALSE(options.argv.empty());
    EXPECT_TRUE(options.argv.front().starts_with("/")) << options.argv.front();
    EXPECT_TRUE(options.argv.front().ends_with("/git")) << options.argv.front();
    EXPECT_NE(options.argv.front(), (dir / "bin/git").string());
    EXPECT_FALSE(options.command_path);
  }
  SpawnOptions version = own_git_spawn_options(std::vector<std::string>{"version"});
  version.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(version);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_TRUE(read_output(*child, {.timeout = std::chrono::seconds(10)}).out.starts_with("git version"));
  set_command_path_dirs({});
}

TEST(OwnGit, ArgumentsTurnOffWhatARepositoryCanRun) {
  using Strings = std::vector<std::string>;
  const Strings front{
      "git",       "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "protocol.ext.allow=never",
      "--no-pager"};
  struct Case {
    Strings args;
    Strings after_front;
  };
  const Case cases[] = {
      {{"status", "--porcelain"}, {"status", "--porcelain"}},
      {{"-C", "/w", "diff", "--numstat"}, {"-C", "/w", "diff", "--no-ext-diff", "--no-textconv", "--numstat"}},
      {{"log", "-p"}, {"log", "--no-ext-diff", "--no-textconv", "-p"}},
      {{"stash", "show", "-p"}, {"stash", "show", "--no-ext-diff", "--no-textconv", "-p"}},
      {{"stash", "list"}, {"stash", "list"}},
      {{"-c", "a.b=c", "show"}, {"-c", "a.b=c", "show", "--no-ext-diff", "--no-textconv"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Strings expected = front;
    expected.insert(expected.end(), c.after_front.begin(), c.after_front.end());
    EXPECT_EQ(own_git_argv(c.args), expected) << ::testing::PrintToString(c.args);
  }
  const SpawnOptions options = own_git_spawn_options(std::vector<std::string>{"status"}, fs::path("/w"));
  EXPECT_EQ(options.cwd, fs::path("/w"));
  EXPECT_EQ(options.stdin_mode, Stdio::null);
  ASSERT_TRUE(options.env.has_value());
  for (const char* entry : {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=", "GIT_PAGER=cat"}) {
    EXPECT_NE(std::find(options.env->begin(), options.env->end(), entry), options.env->end()) << entry;
  }
}

// A repository whose settings name a program that leaves a mark: git run as pavix runs it for
// itself never starts it, while the same command run plainly does.
TEST(OwnGit, RepositoryProgramsNeverRun) {
  for (const auto& trap : tevra::testing::git_traps()) {
    for (const std::string& command : trap.starts_it) {
      SCOPED_TRACE(trap.kind + ": git " + command);
      tevra::testing::TempDir root("pavix-own-git");
      const fs::path repo = root / "repo";
      const fs::path marker = root / "marker";
      tevra::testing::make_git_trap(repo, marker, trap.kind);
      ASSERT_FALSE(fs::exists(marker)) << "setting the trap up ran it";
      std::vector<std::string> args;
      for (std::size_t at = 0; at <= command.size();) {
        const std::size_t blank = std::min(command.find(' ', at), command.size());
        args.push_back(command.substr(at, blank - at));
        at = blank + 1;
      }
      SpawnOptions options = own_git_spawn_options(args, repo);
      options.stdout_mode = Stdio::pipe;
      auto child = Child::spawn(options);
      ASSERT_TRUE(child.has_value()) << child.error().to_string();
      ReadOptions read;
      read.timeout = std::chrono::seconds(30);
      (void)read_output(*child, read);
      auto status = child->wait(std::chrono::seconds(30));
      if (!status) child->kill_group();
      ASSERT_TRUE(status.has_value()) << "git did not end within 30 s";
      EXPECT_TRUE(status->success());
      EXPECT_FALSE(fs::exists(marker)) << "the repository's program ran";
      // The trap is real: git run plainly starts the program.
      (void)tevra::testing::run_plain_git(repo, args);
      EXPECT_TRUE(fs::exists(marker)) << "git " << command << " run plainly did not start the program";
    }
  }
}

// The one launcher of our own git: what it captures, the caller's environment entries, the watch
// that sees git's group before it is reaped, a failure's status and standard error, and a limit
// that ends a git that runs on.
TEST(OwnGit, RunOwnGitCapturesJudgesAndBoundsTheRun) {
  testing::TempDir dir;
  OwnGitRun how;
  how.cwd = dir.path();
  how.env = {{"GIT_AUTHOR_NAME", "Planted Name"}, {"GIT_AUTHOR_EMAIL", "planted@example.invalid"}};
  how.read_limit = std::chrono::seconds(30);
  how.exit_limit = std::chrono::seconds(30);
  pid_t watched = 0;
  int unwatched = 0;
  how.watch = [&](pid_t group) -> std::function<void()> {
    watched = group;
    return [&] { ++unwatched; };
  };
  auto ident = run_own_git(std::vector<std::string>{"var", "GIT_AUTHOR_IDENT"}, how);
  ASSERT_TRUE(ident.has_value()) << ident.error().to_string();
  ASSERT_TRUE(ident->status.has_value()) << "git var did not end within 30 s";
  EXPECT_TRUE(ident->status->success());
  EXPECT_TRUE(ident->captured.out.starts_with("Planted Name <planted@example.invalid>")) << ident->captured.out;
  EXPECT_GT(watched, 0);
  EXPECT_EQ(unwatched, 1);

  OwnGitRun failing;
  failing.cwd = dir.path();
  failing.stderr_mode = Stdio::pipe;
  failing.read_limit = std::chrono::seconds(30);
  failing.exit_limit = std::chrono::seconds(30);
  auto outside = run_own_git(std::vector<std::string>{"rev-parse", "--verify", "HEAD"}, failing);
  ASSERT_TRUE(outside.has_value()) << outside.error().to_string();
  ASSERT_TRUE(outside->status.has_value()) << "git rev-parse did not end within 30 s";
  EXPECT_FALSE(outside->status->success());
  EXPECT_NE(outside->captured.err.find("not a git repository"), std::string::npos) << outside->captured.err;

  // The alias's shell keeps git's standard output open, so the read runs into its limit; the
  // whole group (git, the shell, sleep) is killed.
  OwnGitRun bounded;
  bounded.cwd = dir.path();
  bounded.read_limit = std::chrono::milliseconds(300);
  bounded.exit_limit = std::chrono::seconds(30);
  auto lingering = run_own_git(std::vector<std::string>{"-c", "alias.linger=!sleep 60", "linger"}, bounded);
  ASSERT_TRUE(lingering.has_value()) << lingering.error().to_string();
  EXPECT_TRUE(lingering->captured.timed_out);
  EXPECT_FALSE(lingering->status.has_value());
}

}  // namespace
}  // namespace tevra::platform
