#include "core/platform/git_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/platform/exec_limit.h"
#include "tests/support/testing/git_trap_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

void touch_later(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
}

std::vector<std::string> words(const std::string& command) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= command.size();) {
    const std::size_t blank = std::min(command.find(' ', at), command.size());
    out.push_back(command.substr(at, blank - at));
    at = blank + 1;
  }
  return out;
}

// `git <command>` (words split at blanks) in `dir` as pavix runs git for itself, bounded; its
// standard output.
std::string own_git(const fs::path& dir, const std::string& command) {
  const std::vector<std::string> args = words(command);
  OwnGitRun how;
  how.cwd = dir;
  how.read_limit = std::chrono::seconds(30);
  how.exit_limit = std::chrono::seconds(30);
  auto run = run_own_git(args, how);
  EXPECT_TRUE(run.has_value()) << run.error().to_string();
  if (!run) return {};
  EXPECT_TRUE(run->status.has_value()) << "git " << command << " did not end within 30 s";
  EXPECT_TRUE(run->status && run->status->success()) << "git " << command;
  return run->captured.out;
}

// pavix's own git is the user's, found on PATH: a folder put ahead of PATH for the commands the
// model runs (a plugin's bin/) holds no git that pavix would run.
TEST(OwnGit, RunsTheUsersGitWhateverFoldersTheModelsCommandsSee) {
  testing::TempDir dir;
  testing::write_file(dir / "bin/git", "#!/bin/sh\necho planted\n", 0755);
  set_command_path_dirs({dir / "bin"});
  EXPECT_TRUE(own_git(dir.path(), "version").starts_with("git version"));
  set_command_path_dirs({});
}

// A git that cannot run held to its own programs (a wrapper that starts a git from elsewhere) is
// told once, by the first run that finds it, and runs unheld.
TEST(OwnGit, AGitThatCannotRunHeldIsToldOnce) {
  if (!exec_limit_supported()) GTEST_SKIP() << "this system cannot hold a child to a list of programs";
  testing::TempDir dir;
  std::string real;
  for (std::string_view rest = std::getenv("PATH"); real.empty() && !rest.empty();) {
    const std::string folder(rest.substr(0, rest.find(':')));
    rest = rest.find(':') == std::string_view::npos ? std::string_view() : rest.substr(rest.find(':') + 1);
    if (::access((folder + "/git").c_str(), X_OK) == 0) real = folder + "/git";
  }
  ASSERT_FALSE(real.empty());
  testing::write_file(dir / "bin/git", "#!/bin/sh\nexec '" + real + "' \"$@\"\n", 0755);
  int told = 0;
  set_own_git_unheld_report([&told] { ++told; });
  {
    testing::ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH")));
    EXPECT_TRUE(own_git(dir.path(), "version").starts_with("git version"));
    EXPECT_TRUE(own_git(dir.path(), "version").starts_with("git version"));
    EXPECT_FALSE(own_git_exec_limited());
  }
  set_own_git_unheld_report(nullptr);
  EXPECT_EQ(told, 1);
}

TEST(OwnGit, ArgumentsTurnOffWhatSettingsCanRun) {
  using Strings = std::vector<std::string>;
  const Strings front = [] {
    Strings f = own_git_argv({});
    EXPECT_EQ(f.back(), "--no-pager");
    return f;
  }();
  for (const std::string setting : {"core.fsmonitor=false", "core.hooksPath=/dev/null", "core.attributesFile=/dev/null",
                                    "credential.helper=", "submodule.recurse=false"}) {
    EXPECT_NE(std::find(front.begin(), front.end(), setting), front.end()) << setting;
  }
  struct Case {
    Strings args;
    Strings after_front;
  };
  const Case cases[] = {
      {{"status", "--porcelain"}, {"status", "--ignore-submodules=dirty", "--porcelain"}},
      {{"-C", "/w", "diff", "--numstat"},
       {"-C", "/w", "diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--numstat"}},
      {{"log", "-p"}, {"log", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "-p"}},
      {{"stash", "show", "-p"}, {"stash", "show", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "-p"}},
      {{"stash", "list"}, {"stash", "list"}},
      {{"-c", "a.b=c", "show"}, {"-c", "a.b=c", "show", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty"}},
      {{"fetch", "origin", "main"}, {"fetch", "--upload-pack=git-upload-pack", "origin", "main"}},
      {{"clone", "--", "u", "d"}, {"clone", "--upload-pack=git-upload-pack", "--", "u", "d"}},
      {{"rev-parse", "HEAD"}, {"rev-parse", "HEAD"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Strings expected = front;
    expected.insert(expected.end(), c.after_front.begin(), c.after_front.end());
    EXPECT_EQ(own_git_argv(c.args), expected) << ::testing::PrintToString(c.args);
  }
}

// Runs held to git's own programs off for the scope (a shell alias shows what git was given).
struct UnheldRuns {
  UnheldRuns() { set_own_git_exec_limit(false); }
  ~UnheldRuns() { set_own_git_exec_limit(true); }
};

// The environment git gets: no prompts, none of the user's settings files, no settings or
// programs from ours, no GIT_ variable but those that name nothing git runs or reads.
TEST(OwnGit, EnvironmentLeavesOutTheUsersSettingsFilesAndPrograms) {
  UnheldRuns unheld;
  testing::TempDir dir;
  testing::ScopedEnv exec_path("GIT_EXEC_PATH", "/planted/exec");
  testing::ScopedEnv git_dir("GIT_DIR", "/planted/dir");
  testing::ScopedEnv unknown("GIT_SOMETHING_NEW", "/planted/new");
  testing::ScopedEnv trace("GIT_TRACE2_EVENT", "/planted/trace");
  testing::ScopedEnv author("GIT_AUTHOR_NAME", "Kept Name");
  testing::ScopedEnv ssh("GIT_SSH_COMMAND", "/planted/ssh");
  // A variable secrets.env set is the model's commands', not git's.
  testing::ScopedEnv from_secrets("PAVIX_PLANTED_BY_SECRETS", "/planted/secret");
  set_secret_env_names({"PAVIX_PLANTED_BY_SECRETS"});
  testing::ScopedEnv ext("GIT_EXTERNAL_DIFF", "/planted/diff");
  testing::ScopedEnv count("GIT_CONFIG_COUNT", "1");
  testing::ScopedEnv key("GIT_CONFIG_KEY_0", "core.pager");
  testing::ScopedEnv value("GIT_CONFIG_VALUE_0", "/planted/pager");
  const std::string env = own_git(dir.path(), "-c alias.showenv=!env showenv");
  for (const char* entry :
       {"GIT_ALLOW_PROTOCOL=\n", "GIT_TERMINAL_PROMPT=0\n", "GIT_ASKPASS=\n", "SSH_ASKPASS=\n", "GIT_PAGER=cat\n",
        "GIT_CONFIG_GLOBAL=/dev/null\n", "GIT_CONFIG_NOSYSTEM=1\n", "GIT_ATTR_NOSYSTEM=1\n", "GIT_PROXY_COMMAND=\n",
        "GIT_EDITOR=:\n", "GIT_AUTHOR_NAME=Kept Name\n"}) {
    EXPECT_NE(env.find(entry), std::string::npos) << entry << " in\n" << env;
  }
  set_secret_env_names({});
  EXPECT_EQ(env.find("/planted/"), std::string::npos) << env;
}

// The ssh a fetch or clone of ours starts reads no settings file of ssh's, where a ProxyCommand,
// LocalCommand, KnownHostsCommand or `Match exec` would name a program.
TEST(OwnGit, SshReadsNoSettingsFile) {
  testing::TempDir dir;
  const std::string command = own_git(dir.path(), "config --get core.sshCommand");
  EXPECT_NE(command.find("ssh -F none "), std::string::npos) << command;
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
      (void)own_git(repo, command);
      EXPECT_FALSE(fs::exists(marker)) << "the repository's program ran";
      // The trap is real: git run plainly starts the program.
      (void)tevra::testing::run_plain_git(repo, words(command));
      EXPECT_TRUE(fs::exists(marker)) << "git " << command << " run plainly did not start the program";
    }
  }
}

// A repository whose a.txt is the committed text again with a new time, so that git reads it
// (through any clean filter) and writes the index back (running its hook), and whose b.txt is
// changed (so that diff has work).
void make_touched_repo(const fs::path& repo) {
  fs::create_directories(repo);
  auto git = [&](std::vector<std::string> args) { (void)tevra::testing::run_plain_git(repo, std::move(args)); };
  git({"init", "-q"});
  git({"config", "user.email", "probe@example.invalid"});
  git({"config", "user.name", "probe"});
  git({"config", "commit.gpgsign", "false"});
  testing::write_file(repo / "a.txt", "one\n");
  testing::write_file(repo / "b.txt", "b\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "init"});
  testing::write_file(repo / "b.txt", "c\n");
  touch_later(repo / "a.txt");
}

// A program in one of the user's settings files (or named by our environment) that leaves a mark
// when git starts it: git run as pavix runs it for itself never starts it, while git run plainly
// does.
TEST(OwnGit, ProgramsOfTheUsersSettingsNeverRun) {
  struct Case {
    std::string what;
    std::string gitconfig;              // ~/.gitconfig
    std::string xdg;                    // ~/.config/git/config
    std::string attributes;             // ~/.config/git/attributes
    std::string repository_attributes;  // .git/info/attributes
    std::string env_name;
    std::string env_value;
  };
  const std::string p = "PROGRAM";
  const std::vector<Case> cases = {
      {"a clean filter and the XDG attributes", "[filter \"x\"]\n\tclean = PROGRAM\n", "", "* filter=x\n", "", "", ""},
      {"a process filter named lfs", "[filter \"lfs\"]\n\tprocess = PROGRAM\n", "", "", "* filter=lfs\n", "", ""},
      {"an include of the XDG file", "", "[include]\n\tpath = HOME/inc.cfg\n", "", "*.txt filter=Odd.Name\n", "", ""},
      {"the file-system monitor", "[core]\n\tfsmonitor = PROGRAM\n", "", "", "", "", ""},
      {"a hooks folder", "[core]\n\thooksPath = HOME/hooks\n", "", "", "", "", ""},
      {"an external diff", "", "[diff]\n\texternal = PROGRAM\n", "", "", "", ""},
      {"a text conversion", "[diff \"c\"]\n\ttextconv = PROGRAM\n", "", "", "*.txt diff=c\n", "", ""},
      {"GIT_CONFIG_GLOBAL", "", "", "", "* filter=g\n", "GIT_CONFIG_GLOBAL", "HOME/other.cfg"},
      {"GIT_CONFIG_PARAMETERS", "", "", "", "", "GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='PROGRAM'"},
      {"GIT_EXTERNAL_DIFF", "", "", "", "", "GIT_EXTERNAL_DIFF", "PROGRAM"},
  };
  auto fill = [](std::string text, const fs::path& home, const fs::path& program) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"PROGRAM", program.string()},
                                   std::pair<std::string, std::string>{"HOME", home.string()}}) {
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir root("pavix-own-git-user");
    const fs::path home = root / "home";
    const fs::path repo = root / "repo";
    const fs::path marker = root / "marker";
    const fs::path program = root / "program.sh";
    testing::write_file(program, "#!/bin/sh\necho ran >> '" + marker.string() + "'\ncat\n", 0755);
    testing::ScopedEnv home_env("HOME", home.string());
    testing::ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(home / ".config" / "git");
    make_touched_repo(repo);
    testing::write_file(home / "inc.cfg", fill("[filter \"Odd.Name\"]\n\tclean = PROGRAM\n", home, program));
    testing::write_file(home / "other.cfg", fill("[filter \"g\"]\n\tclean = PROGRAM\n", home, program));
    testing::write_file(home / "hooks" / "post-index-change", fill("#!/bin/sh\nPROGRAM </dev/null\n", home, program),
                        0755);
    if (!c.gitconfig.empty()) testing::write_file(home / ".gitconfig", fill(c.gitconfig, home, program));
    if (!c.xdg.empty()) testing::write_file(home / ".config" / "git" / "config", fill(c.xdg, home, program));
    if (!c.attributes.empty()) testing::write_file(home / ".config" / "git" / "attributes", c.attributes);
    if (!c.repository_attributes.empty()) {
      testing::write_file(repo / ".git" / "info" / "attributes", c.repository_attributes);
    }
    std::optional<testing::ScopedEnv> variable;
    if (!c.env_name.empty()) variable.emplace(c.env_name.c_str(), fill(c.env_value, home, program));
    for (const std::string command : {"status --porcelain", "diff --numstat HEAD", "diff"}) {
      const std::string out = own_git(repo, command);
      if (command == "status --porcelain") {
        EXPECT_EQ(out, " M b.txt\n");
      }
    }
    EXPECT_FALSE(fs::exists(marker)) << "a program of the user's settings ran";
    // The trap is real: git run plainly starts the program.
    for (const std::string command : {"status --porcelain", "diff"}) {
      touch_later(repo / "a.txt");
      (void)tevra::testing::run_plain_git(repo, words(command));
    }
    EXPECT_TRUE(fs::exists(marker)) << "git run plainly did not start the program";
  }
}

// When git cannot list its settings (a settings file it cannot read), it does not run at all:
// the listing's failure is the outcome, with git's own words and none of the listing's output.
TEST(OwnGit, SettingsThatCannotBeListedStopTheRun) {
  testing::TempDir root;
  const fs::path repo = root / "repo";
  tevra::testing::make_git_trap(repo, root / "unused", "none");
  testing::write_file(repo / ".git" / "config", "[core]\n\tbare = false\n[filter \"x\"\n\tclean = /planted\n");
  OwnGitRun how;
  how.cwd = repo;
  how.stderr_mode = Stdio::pipe;
  how.read_limit = std::chrono::seconds(30);
  how.exit_limit = std::chrono::seconds(30);
  auto run = run_own_git(std::vector<std::string>{"status", "--porcelain"}, how);
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  ASSERT_TRUE(run->status.has_value());
  EXPECT_FALSE(run->status->success());
  EXPECT_EQ(run->captured.out, "");
  EXPECT_NE(run->captured.err.find("bad config"), std::string::npos) << run->captured.err;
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
  // The listing of git's settings and the run itself: each watched, and each watch removed.
  EXPECT_EQ(unwatched, 2);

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
  UnheldRuns unheld;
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

namespace tevra::platform {
namespace {

// Every kind of conditional include git has, each leading to a file of the project that names a
// filter, which `.git/info/attributes` gives every file; the condition holds where git runs in a
// new worktree (a branch `worktree-*`, a git folder below `worktrees/`), or everywhere (a remote's
// URL, an include within an include). Every operation of pavix's own git, held to git's own
// programs and not held (where only the names read ahead stand between the filter and its
// start), starts nothing; git run plainly does.
TEST(OwnGit, NoConditionalIncludeStartsAFilterInAnyOperation) {
  struct Kind {
    std::string what;
    std::string config;  // appended to .git/config
  };
  const std::vector<Kind> kinds = {
      {"onbranch", "[includeIf \"onbranch:worktree-*\"]\n\tpath = ../z.cfg\n"},
      {"onbranch, a bracket class", "[includeIf \"onbranch:wor?tree-[ab]\"]\n\tpath = ../z.cfg\n"},
      {"gitdir", "[includeIf \"gitdir:**/worktrees/**\"]\n\tpath = ../z.cfg\n"},
      {"gitdir/i", "[includeIf \"gitdir/i:**/WORKTREES/**\"]\n\tpath = ../z.cfg\n"},
      {"hasconfig",
       "[remote \"origin\"]\n\turl = https://example.invalid/r\n"
       "[includeIf \"hasconfig:remote.*.url:https://example.invalid/**\"]\n\tpath = ../z.cfg\n"},
      {"an include of a file whose own conditional include holds there", "[include]\n\tpath = ../hop.cfg\n"},
  };
  struct Op {
    std::string what;
    std::vector<std::string> args;  // W stands for the new worktree's folder
  };
  const std::vector<Op> ops = {
      {"status", {"status", "--porcelain"}},
      {"diff", {"diff", "HEAD"}},
      {"numstat", {"diff", "--numstat", "HEAD"}},
      {"worktree add", {"worktree", "add", "-b", "worktree-a", "W"}},
      {"worktree remove", {"worktree", "remove", "W"}},
  };
  for (const bool held : {true, false}) {
    set_own_git_exec_limit(held);
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(kind.what + (held ? ", held" : ", not held"));
      testing::TempDir root("pavix-own-git-include");
      const fs::path repo = root / "repo";
      const fs::path marker = root / "marker";
      make_touched_repo(repo);
      const std::string program = "touch '" + marker.string() + "'; cat";
      testing::write_file(repo / "z.cfg", "[filter \"z\"]\n\tsmudge = " + program + "\n\tclean = " + program + "\n");
      testing::write_file(repo / "hop.cfg", "[includeIf \"gitdir:**/worktrees/**\"]\n\tpath = z.cfg\n");
      {
        std::ofstream out(repo / ".git" / "config", std::ios::app);
        out << kind.config;
      }
      testing::write_file(repo / ".git" / "info" / "attributes", "* filter=z\n");
      const fs::path worktree = root / "w";
      for (const Op& op : ops) {
        std::vector<std::string> args = op.args;
        for (std::string& a : args) {
          if (a == "W") a = worktree.string();
        }
        if (op.what == "worktree remove") touch_later(worktree / "a.txt");
        OwnGitRun how;
        how.cwd = repo;
        how.stderr_mode = Stdio::pipe;
        how.read_limit = std::chrono::seconds(30);
        how.exit_limit = std::chrono::seconds(30);
        auto run = run_own_git(args, how);
        ASSERT_TRUE(run.has_value()) << run.error().to_string();
        EXPECT_TRUE(run->status && run->status->success()) << op.what << ": " << run->captured.err;
        EXPECT_FALSE(fs::exists(marker)) << op.what << " started the filter";
      }
      EXPECT_FALSE(fs::exists(worktree)) << "the worktree was removed";
      // The trap is real: the same worktree made by git run plainly starts it.
      (void)tevra::testing::run_plain_git(repo, {"worktree", "add", "-b", "worktree-b", (root / "plain").string()});
      EXPECT_TRUE(fs::exists(marker)) << "git run plainly did not start the filter";
    }
  }
  set_own_git_exec_limit(true);
}

// Held to git's own programs, git cannot start a program any setting names, though it is listed
// nowhere ahead: a filter only a setting given on the command line names, a shell alias.
TEST(OwnGit, HeldRunsStartNoProgramThatNoListingShows) {
  if (!own_git_exec_limited()) GTEST_SKIP() << "this system cannot hold a child to a list of programs";
  testing::TempDir root("pavix-own-git-held");
  const fs::path repo = root / "repo";
  const fs::path marker = root / "marker";
  make_touched_repo(repo);
  testing::write_file(repo / ".git" / "info" / "attributes", "* filter=late\n");
  OwnGitRun how;
  how.cwd = repo;
  how.stderr_mode = Stdio::pipe;
  how.read_limit = std::chrono::seconds(30);
  how.exit_limit = std::chrono::seconds(30);
  const std::string program = "touch " + marker.string();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-c", "filter.late.clean=" + program + "; cat", "status", "--porcelain"},
        std::vector<std::string>{"-c", "alias.mark=!" + program, "mark"}}) {
    touch_later(repo / "a.txt");
    auto run = run_own_git(args, how);
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    EXPECT_FALSE(fs::exists(marker)) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace tevra::platform
