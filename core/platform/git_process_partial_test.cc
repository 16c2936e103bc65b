// pavix's own git in a partial clone whose settings name programs and transports: every setting
// git documents that names a program or a transport, planted in the repository's settings file,
// in files it includes (of every kind) and in the worktree's own settings, each program leaving
// its name in a marker file. Every run of pavix's own git (as each of its callers makes it)
// starts none of them, held to git's own programs and not held; a run that reaches another
// repository fetches with git's own programs. Each plant git itself can be made to start is
// shown real: git run plainly in a copy with that plant alone starts it.
#include <gtest/gtest.h>

#include "core/platform/git_process.h"
#include "tests/support/testing/git_plants.h"
#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

using testing::CountingListener;
using testing::Plant;

class PartialClone : public ::testing::Test {
 protected:
  std::string marker() const { return fs::exists(marker_) ? testing::read_file(marker_) : std::string(); }

  testing::TempDir root_{"pavix-own-git-partial"};
  fs::path home_ = root_ / "home";
  fs::path marker_ = root_ / "marker";
  testing::ScopedEnv home_env_{"HOME", home_.string()};
  testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv nosystem_env_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::PlantSite site_{root_.path(), marker_};
  testing::ScopedEnv path_env_{"PATH", site_.helpers().string() + ":" + std::string(std::getenv("PATH"))};
};

struct Op {
  std::string what;
  std::vector<std::string> args;  // R stands for the repository, W for a new worktree's folder, T for a new clone's
  bool reaching = false;
};

// Every run of pavix's own git, as its callers make it.
std::vector<Op> own_runs() {
  return {
      {"the turn's look: top", {"rev-parse", "--show-toplevel"}},
      {"the turn's look: status", {"status", "--porcelain"}},
      {"the footer: branch", {"-C", "R", "rev-parse", "--abbrev-ref", "HEAD"}},
      {"the footer: change count", {"-C", "R", "diff", "--no-ext-diff", "--no-textconv", "--numstat", "HEAD"}},
      {"/diff: inside", {"rev-parse", "--is-inside-work-tree"}},
      {"/diff", {"diff"}},
      {"/diff HEAD", {"diff", "HEAD"}},
      {"the sessions' worktrees", {"-C", "R", "worktree", "list", "--porcelain"}},
      {"the permission check: settings", {"config", "--list", "--show-scope", "--show-origin", "-z"}},
      {"the permission check: places",
       {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--is-inside-work-tree", "--show-cdup"}},
      {"the permission check: tracked files", {"ls-files", "-z", "--", ":(glob)*.txt"}},
      {"the permission check: history", {"log", "--all", "-1", "--format=%H", "--", ":(glob)f3.txt"}},
      {"the worktree tools: common folder", {"rev-parse", "--git-common-dir"}},
      {"the worktree tools: default branch", {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}},
      {"the worktree tools: base", {"rev-parse", "--verify", "--quiet", "origin/main"}},
      {"the worktree tools: add", {"worktree", "add", "-b", "wt-x", "W", "HEAD"}},
      {"the worktree tools: changes", {"status", "--porcelain"}},
      {"the worktree tools: count", {"rev-list", "--count", "HEAD..HEAD"}},
      {"the worktree tools: remove", {"worktree", "remove", "--force", "W"}},
      {"the worktree tools: branch", {"branch", "-D", "wt-x"}},
      {"a patch log", {"log", "-p", "-1"}},
      {"show", {"show"}},
      {"the worktree tools: fetch", {"fetch", "origin", "main"}, true},
      {"an install: clone", {"clone", "--depth", "1", "--filter=tree:0", "--no-checkout", "--", "SRC", "T"}, true},
      {"an install: fill the partial clone", {"checkout", "HEAD", "--", "f3.txt"}, true},
  };
}

// Every plant at once, in one partial clone: no run of pavix's own git starts any of them, and
// none but those that reach another repository reaches the proxy; status and the change count
// name what they lack instead of fetching it.
TEST_F(PartialClone, NoOwnRunStartsAnythingPlanted) {
  CountingListener proxy;
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held to git's own programs" : "not held");
    set_own_git_exec_limit(held);
    const fs::path repo = root_ / (held ? "held" : "unheld");
    site_.plant(repo, testing::git_plants(), proxy.port());
    for (const Op& op : own_runs()) {
      std::vector<std::string> args = op.args;
      for (std::string& a : args) {
        if (a == "R") a = repo.string();
        if (a == "W") a = (root_ / "wt").string();
        if (a == "T") a = (root_ / (held ? "clone-held" : "clone-unheld")).string();
        if (a == "SRC") a = site_.source_address();
      }
      OwnGitRun how;
      how.cwd = repo;
      how.stderr_mode = Stdio::pipe;
      how.read_limit = std::chrono::seconds(30);
      how.exit_limit = std::chrono::seconds(30);
      how.reaches_other_repository = op.reaching;
      const int connections = proxy.count();
      auto run = run_own_git(args, how);
      ASSERT_TRUE(run.has_value()) << op.what << ": " << run.error().to_string();
      // A run that reaches another repository may go through the proxy the settings name (it
      // starts nothing); no other run reaches anything.
      if (!op.reaching) {
        EXPECT_EQ(proxy.count(), connections) << op.what << " reached the planted proxy";
      }
      EXPECT_TRUE(run->status.has_value()) << op.what << " did not end within 30 s";
      EXPECT_EQ(marker(), "") << op.what << " started what was planted";
      if (op.what == "the turn's look: status" || op.what == "the footer: change count") {
        EXPECT_FALSE(run->status && run->status->success()) << op.what << ": " << run->captured.out;
        EXPECT_NE(run->captured.err.find("promisor remote"), std::string::npos) << op.what << ": " << run->captured.err;
      }
      fs::remove(marker_);
    }
  }
  set_own_git_exec_limit(true);
}

// Each plant is real: git run plainly, in a copy with that plant alone, starts it.
TEST_F(PartialClone, EachPlantGitCanStartIsReal) {
  CountingListener proxy;
  EXPECT_EQ(site_.not_shown_real(testing::git_plants(), proxy), std::vector<std::string>{});
}

// A run that reaches another repository fetches, with git's own upload-pack whatever a setting
// names (in the settings file, an include, the worktree's settings, under a condition, as shell
// text the shell it may start would run by itself), both when pavix fetches and when git fills a
// partial clone by itself (past a promisor it cannot use); a transport that names a program
// (ext::, a remote helper) stays closed.
TEST_F(PartialClone, ReachingRunsFetchWithGitsOwnPrograms) {
  CountingListener proxy;
  const std::vector<std::string> fetching = {"uploadpack",       "worktree-uploadpack", "hasconfig-uploadpack",
                                             "uploadpack-shell", "ext-shell",           "sshcommand-shell"};
  const std::vector<std::string> refused = {"ext-address", "vcs-helper", "insteadof"};
  for (const bool held : {true, false}) {
    set_own_git_exec_limit(held);
    for (const Plant& p : testing::git_plants()) {
      const bool fetches = std::find(fetching.begin(), fetching.end(), p.id) != fetching.end();
      const bool closed = std::find(refused.begin(), refused.end(), p.id) != refused.end();
      if (!fetches && !closed) continue;
      SCOPED_TRACE(p.id + (held ? ", held" : ", not held"));
      const fs::path repo = root_ / (p.id + (held ? "-held" : "-unheld"));
      site_.plant(repo, {p}, proxy.port());
      fs::remove(marker_);
      for (const std::vector<std::string>& args : {std::vector<std::string>{"fetch", "origin", "main"},
                                                   std::vector<std::string>{"checkout", "HEAD", "--", "f3.txt"}}) {
        OwnGitRun how;
        how.cwd = repo;
        how.stderr_mode = Stdio::pipe;
        how.read_limit = std::chrono::seconds(30);
        how.exit_limit = std::chrono::seconds(30);
        how.reaches_other_repository = true;
        auto run = run_own_git(args, how);
        ASSERT_TRUE(run.has_value()) << run.error().to_string();
        ASSERT_TRUE(run->status.has_value()) << args[0] << " did not end within 30 s";
        EXPECT_EQ(run->status->success(), fetches) << args[0] << ": " << run->captured.err;
        if (closed) {
          EXPECT_NE(run->captured.err.find("not allowed"), std::string::npos) << run->captured.err;
        }
        EXPECT_EQ(marker(), "") << args[0] << " started what was planted";
      }
      if (fetches) {
        EXPECT_EQ(testing::read_file(repo / "f3.txt").substr(0, 2), "1\n") << "the partial clone was filled";
      }
    }
  }
  set_own_git_exec_limit(true);
}

}  // namespace
}  // namespace tevra::platform
