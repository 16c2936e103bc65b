/*
 * Runs the enter and exit worktree tools against real git repositories and checks their messages,
 * the git state and the files left on disk. The fixture makes a repository, and its enter() and
 * exit() helpers run the tools through one harness. Both tools share a pair of slots: the path
 * slot decides the folder of the next call, and the session slot holds the name and base commit.
 * Order therefore matters within a test: what one call leaves in the slots decides what the next
 * may do.
 */
#include "core/agent_tools/worktree.h"

#include <gtest/gtest.h>

#include "core/agent_tools/test_harness.h"
#include "core/tools/git_run.h"
#include "tests/support/testing/log_capture.h"

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Harness;

// Runs git in `dir`; fails the test on error and gives the trimmed output.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  // The options must precede the subcommand. The branch name is fixed because tests check out main
  // by name, and signing is off so that commits need no key.
  std::vector<std::string> full{"-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  full.insert(full.end(), args.begin(), args.end());
  // The set-up's own clones and pushes reach another repository, which only such a run may.
  const bool reaches = args.front() == "clone" || args.front() == "push" || args.front() == "fetch";
  auto out = reaches ? worktree_git_fetch(dir, full) : worktree_git_run(dir, full);
  // A non-fatal check, since gtest's ASSERT macros need a function returning void. After a failure
  // the caller goes on with an empty string.
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << "git " << args.front() << ": " << out->stderr_bytes;
  std::string s = out->stdout_bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Adds exactly one commit per new file name, which the commit counts below rely on. Repeating a
// name with unchanged content would leave git nothing to commit, and the helper would fail the
// test.
void commit(const fs::path& dir, const std::string& file) {
  testing::write_file(dir / file, file + "\n");
  git(dir, {"add", file});
  git(dir, {"commit", "-q", "-m", file});
}

// A repository R with one commit on main, no remote; the tools share one pair of slots.
struct WorktreeFixture : ::testing::Test {
  // Must stay the first member: home and repo are initialised from its directory, and members are
  // initialised in declaration order.
  Harness h;
  // With HOME moved and the system configuration off, the developer's own git settings do not
  // change the results.
  testing::ScopedEnv home{"HOME", h.dir.path().string()};
  testing::ScopedEnv nosys{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::ScopedEnv an{"GIT_AUTHOR_NAME", "Tester"};
  testing::ScopedEnv ae{"GIT_AUTHOR_EMAIL", "t@example.invalid"};
  testing::ScopedEnv cn{"GIT_COMMITTER_NAME", "Tester"};
  testing::ScopedEnv ce{"GIT_COMMITTER_EMAIL", "t@example.invalid"};
  // Symlinks are resolved because tests compare whole path strings. Only the parent is passed to
  // canonical(), which fails on a path that does not exist yet.
  fs::path repo = fs::canonical(h.dir.path()) / "repo";
  WorktreeSlots slots{worktree_session_slot_new(), worktree_path_slot_new()};
  std::vector<std::string> links;

  void SetUp() override {
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    commit(repo, "base.txt");
    h.ctx.working_dir = repo;
  }
  // The call as the dispatcher makes it: in the folder the slot names, when it names one.
  ToolCallResult enter(json input) {
    h.ctx.working_dir = effective_working_dir(slots.path, repo);
    // Each call builds a new tool, so what carries over from enter to exit lives in the slots and
    // on disk, not in a tool object.
    return h.run(*make_enter_worktree_tool(slots, links), std::move(input));
  }
  ToolCallResult exit(json input) {
    h.ctx.working_dir = effective_working_dir(slots.path, repo);
    return h.run(*make_exit_worktree_tool(slots), std::move(input));
  }
  // Takes the flattened name: the worktree named "a/b" is found with wt("a+b").
  fs::path wt(const std::string& flat) const { return repo / ".pavix" / "worktrees" / flat; }
  // A success is turned into a marked string, so comparing it with an expected error fails and
  // shows the content.
  static std::string error_of(const ToolCallResult& r) { return r ? "<ok: " + r->content + ">" : r.error().message; }
};

TEST(WorktreeNames, RulesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  const std::string chars =
      ": each \"/\"-separated segment must be non-empty and contain only letters, digits, dots, underscores, and dashes";
  // The lengths 64 and 65 sit on either side of the limit. Dots are allowed characters, so "." and
  // ".." need a rule of their own. Refusing "+" also keeps "a+b" from sharing a folder and branch
  // with "a/b", which is flattened to that form.
  const std::vector<Case> cases = {
      {"a/b", std::nullopt},
      {"feat.x_1-2", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {std::string(65, 'a'), "Invalid worktree name: must be 64 characters or fewer (got 65)"},
      {"a//b", "Invalid worktree name \"a//b\"" + chars},
      {"a+b", "Invalid worktree name \"a+b\"" + chars},
      {"/a", "Invalid worktree name \"/a\"" + chars},
      {"a/..", "Invalid worktree name \"a/..\": must not contain \".\" or \"..\" path segments"},
      {".", "Invalid worktree name \".\": must not contain \".\" or \"..\" path segments"},
      {"a b", "Invalid worktree name \"a b\"" + chars},
  };
  for (const auto& c : cases) EXPECT_EQ(worktree_name_error(c.name), c.error) << c.name;
  const std::string g = generated_worktree_name();
  // Three characters of "wt-" and eight more.
  EXPECT_EQ(g.size(), 11u);
  EXPECT_TRUE(g.starts_with("wt-")) << g;
  EXPECT_FALSE(worktree_name_error(g)) << g;
}

TEST_F(WorktreeFixture, EnterMovesTheSessionAndKeepComesBack) {
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  auto r = enter({{"name", "a/b"}});
  ASSERT_TRUE(r) << error_of(r);
  const fs::path path = wt("a+b");
  EXPECT_EQ(r->content, "Created worktree at " + path.string() +
                            " on branch worktree-a+b. The session is now working in the worktree. Use exit_worktree "
                            "to leave mid-session.");
  // No remote: the base is HEAD after the failed fetch.
  EXPECT_EQ(git(path, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(git(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "worktree-a+b");
  EXPECT_EQ(slots.path->get(), path);
  ASSERT_TRUE(slots.session->get());
  // The session keeps the name as given, while the folder and the branch use the flattened form.
  EXPECT_EQ(slots.session->get()->name, "a/b");
  EXPECT_EQ(slots.session->get()->base_commit, head);
  // The worktrees stay out of the main checkout.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  // The pattern also matches the .gitignore itself, so nothing in this folder shows up in the
  // status of the main checkout.
  EXPECT_EQ(testing::read_file(repo / ".pavix" / "worktrees" / ".gitignore"), "*\n");

  // The name is a number, yet the error is about the session: an active session is checked before
  // the input.
  auto again = enter({{"name", 5}});
  EXPECT_EQ(error_of(again), "Already in a worktree session. Call exit_worktree first.");

  auto kept = exit({{"action", "keep"}});
  ASSERT_TRUE(kept) << error_of(kept);
  EXPECT_EQ(kept->content, "Exited worktree. Your work is preserved at " + path.string() +
                               " on branch worktree-a+b. Session is now back in " + repo.string() + ".");
  // After leaving, the slot names the repository instead of becoming empty.
  EXPECT_EQ(slots.path->get(), repo);
  EXPECT_FALSE(slots.session->get());
  EXPECT_TRUE(fs::exists(path / "base.txt"));

  // Re-entering resumes it.
  auto resumed = enter({{"name", "a/b"}});
  ASSERT_TRUE(resumed) << error_of(resumed);
  EXPECT_EQ(resumed->content, r->content);
}

TEST_F(WorktreeFixture, RefusalsAndNoOp) {
  const std::string noop =
      "No-op: there is no active enter_worktree session to exit. This tool only operates on worktrees created by "
      "enter_worktree in the current session \u2014 it will not touch worktrees created manually or in a previous "
      "session. No filesystem changes were made.";
  // Without a session both actions succeed with the same text, even when discarding is requested.
  for (const char* action : {"keep", "remove"}) {
    auto r = exit({{"action", action}, {"discard_changes", true}});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->content, noop);
  }
  // Here the input is checked before the session, since a valid action would have given the no-op
  // text.
  EXPECT_TRUE(error_of(exit({{"action", "drop"}})).starts_with("invalid exit_worktree input: "))
      << error_of(exit({{"action", "drop"}}));
  EXPECT_EQ(error_of(enter({{"name", std::string(65, 'x')}})),
            "Invalid worktree name: must be 64 characters or fewer (got 65)");
  // Calls the tool directly, because enter() would set the working folder back to the repository.
  // This folder is the repository's parent.
  h.ctx.working_dir = h.dir.path();
  auto outside = h.run(*make_enter_worktree_tool(slots, links), json{{"name", "x"}});
  EXPECT_EQ(error_of(outside), "Cannot create worktree: not in a git repository");
  EXPECT_FALSE(slots.session->get());
}

TEST_F(WorktreeFixture, RemoveCountsWorkAndDiscardsOnRequest) {
  ASSERT_TRUE(enter({{"name", "x"}}));
  const fs::path path = wt("x");
  commit(path, "one.txt");
  commit(path, "two.txt");
  // Written but never added, so it is the one uncommitted file beside the two commits.
  testing::write_file(path / "loose.txt", "loose");

  auto refused = exit({{"action", "remove"}});
  EXPECT_EQ(error_of(refused),
            "Worktree has 1 uncommitted file and 2 commits on worktree-x. Removing will discard this work permanently. "
            "Confirm with the user, then re-invoke with discard_changes=true, or use action=\"keep\" to preserve the "
            "worktree.");
  // A refusal leaves the session active, so the same exit can be repeated with discard_changes.
  EXPECT_TRUE(slots.session->get());

  auto removed = exit({{"action", "remove"}, {"discard_changes", true}});
  ASSERT_TRUE(removed) << error_of(removed);
  EXPECT_EQ(removed->content, "Exited and removed worktree at " + path.string() +
                                  ". Discarded 2 commits and 1 uncommitted file. Session is now back in " +
                                  repo.string() + ".");
  EXPECT_FALSE(fs::exists(path));
  // Removal deletes the branch as well as the folder; git prints nothing when no branch matches.
  EXPECT_EQ(git(repo, {"branch", "--list", "worktree-x"}), "");
  EXPECT_EQ(slots.path->get(), repo);
}

TEST_F(WorktreeFixture, AnExistingBranchIsAttachedAndItsCommitsCount) {
  git(repo, {"branch", "worktree-keep"});
  git(repo, {"checkout", "-q", "worktree-keep"});
  commit(repo, "mine.txt");
  const std::string mine = git(repo, {"rev-parse", "HEAD"});
  // Frees worktree-keep, since git refuses to attach a branch that is checked out elsewhere.
  git(repo, {"checkout", "-q", "main"});

  auto r = enter({{"name", "keep"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(git(repo, {"rev-parse", "worktree-keep"}), mine) << "the branch keeps its commit";
  const std::string refusal =
      "Worktree has 1 commit on worktree-keep. Removing will discard this work permanently. Confirm with the user, "
      "then re-invoke with discard_changes=true, or use action=\"keep\" to preserve the worktree.";
  // The commit was made before entering and still counts. A base taken from the branch's own tip
  // would give 0 commits and let the removal through.
  EXPECT_EQ(error_of(exit({{"action", "remove"}})), refusal);
  ASSERT_TRUE(exit({{"action", "keep"}}));
  ASSERT_TRUE(enter({{"name", "keep"}}));
  EXPECT_EQ(error_of(exit({{"action", "remove"}})), refusal) << "after resuming";

  // A branch checked out elsewhere cannot be attached: git's text is the failure.
  ASSERT_TRUE(exit({{"action", "keep"}}));
  git(repo, {"branch", "worktree-busy"});
  git(repo, {"checkout", "-q", "worktree-busy"});
  auto busy = enter({{"name", "busy"}});
  EXPECT_TRUE(error_of(busy).starts_with("git worktree add " + wt("busy").string() + " worktree-busy failed: "))
      << error_of(busy);
  EXPECT_FALSE(slots.session->get());
}

TEST_F(WorktreeFixture, BaseIsTheRemoteDefaultBranch) {
  const fs::path origin = h.dir / "origin.git";
  git(h.dir.path(), {"init", "-q", "--bare", origin.string()});
  // A default branch other than main shows that the name is not assumed.
  git(repo, {"checkout", "-q", "-b", "develop"});
  commit(repo, "dev.txt");
  git(repo, {"push", "-q", origin.string(), "develop"});
  // A clone takes its default branch from the HEAD of the repository it copies, so this must come
  // before the clone.
  git(origin, {"symbolic-ref", "HEAD", "refs/heads/develop"});
  const fs::path clone = fs::canonical(h.dir.path()) / "clone";
  git(h.dir.path(), {"clone", "-q", origin.string(), clone.string()});
  const std::string pushed = git(clone, {"rev-parse", "HEAD"});
  commit(clone, "local.txt");  // local HEAD moves past origin/develop
  // From here enter() and wt() work on the clone, which has a remote.
  repo = clone;
  ASSERT_TRUE(enter({{"name", "d"}}));
  EXPECT_EQ(git(wt("d"), {"rev-parse", "HEAD"}), pushed);
}

TEST_F(WorktreeFixture, LinksFoldersInsideTheWorktreeOnly) {
  testing::write_file(repo / "node_modules" / "pkg" / "index.js", "x");
  // Not ignored: the worktree's status lists the link, which must not count as work.
  // A committed link that leads out of the worktree.
  const fs::path outside = h.dir / "outside";
  fs::create_directories(outside / "x");
  fs::create_directory_symlink(outside, repo / "lnk");
  git(repo, {"add", "lnk"});
  git(repo, {"commit", "-q", "-m", "links"});
  // One usable folder, then a parent path, an absolute path, an empty entry, a path that leaves
  // through the committed link, and a folder that does not exist. Only the first may produce a
  // link.
  links = {"node_modules", "../up", "/abs", "", "lnk/x", "missing"};

  // The ASSERT inside the lambda leaves only the lambda, so the checks below run even if entering
  // fails.
  const std::string logged = testing::logged_during([&] { ASSERT_TRUE(enter({{"name", "l"}})); });
  const fs::path path = wt("l");
  EXPECT_TRUE(fs::is_symlink(path / "node_modules"));
  EXPECT_EQ(fs::read_symlink(path / "node_modules"), repo / "node_modules");
  // In the worktree, lnk/x leads to the existing outside/x; a link placed inside that folder would
  // appear as x/x.
  EXPECT_FALSE(fs::exists(outside / "x" / "x"));
  EXPECT_NE(logged.find("skipping worktree symlink for ../up: empty or path traversal"), std::string::npos) << logged;
  EXPECT_NE(logged.find("skipping worktree symlink for /abs: empty or path traversal"), std::string::npos) << logged;
  EXPECT_NE(logged.find("failed to symlink lnk/x into worktree: outside the worktree"), std::string::npos) << logged;

  // Git reports the link as untracked, yet the removal below passes without discard_changes, so
  // the link was not counted as work.
  EXPECT_NE(git(path, {"status", "--porcelain"}).find("node_modules"), std::string::npos);
  auto removed = exit({{"action", "remove"}});
  ASSERT_TRUE(removed) << error_of(removed);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(repo / "node_modules" / "pkg" / "index.js")) << "the linked folder survives";
}

TEST_F(WorktreeFixture, AFailedRemovalKeepsTheSession) {
  ASSERT_TRUE(enter({{"name", "locked"}}));
  const fs::path path = wt("locked");
  // Git does not remove a locked worktree with a single --force, which makes the removal fail on
  // demand.
  git(repo, {"worktree", "lock", path.string()});
  auto r = exit({{"action", "remove"}});
  EXPECT_TRUE(error_of(r).starts_with("git worktree remove --force " + path.string() + " failed: ")) << error_of(r);
  EXPECT_TRUE(slots.session->get());
  EXPECT_EQ(slots.path->get(), path);
  EXPECT_TRUE(fs::exists(path));
  // The branch must outlive a failed removal, or the session would point at a worktree whose
  // branch is gone.
  EXPECT_NE(git(repo, {"branch", "--list", "worktree-locked"}), "");
}

TEST_F(WorktreeFixture, WithoutBaseCommitTheStateIsUnverifiable) {
  ASSERT_TRUE(enter({{"name", "u"}}));
  WorktreeSession s = *slots.session->get();
  // True means that the counts could be taken, not that there are changes: this worktree is new.
  EXPECT_TRUE(worktree_change_counts(s));
  s.base_commit.reset();
  EXPECT_FALSE(worktree_change_counts(s));
  {
    // The value is written directly, so the slot's own mutex is held.
    std::lock_guard lock(slots.session->mu);
    slots.session->value = s;
  }
  // Unknown counts lead to a refusal and are not taken as zero.
  EXPECT_EQ(
      error_of(exit({{"action", "remove"}})),
      "Could not verify worktree state at " + wt("u").string() +
          ". Refusing to remove without explicit confirmation. Re-invoke with discard_changes=true to proceed, or "
          "use action=\"keep\" to preserve the worktree.");
}

}  // namespace
}  // namespace tevra::tools
