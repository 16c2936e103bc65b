/*
 * Checks git_head_resolve against repositories made by the real git program, and the git runners
 * against a local server and a failed launch. Each test builds a Repo, a temporary main tree with
 * its own HOME; the HEAD tests then rewrite files under .git by hand to reach one lookup step
 * after another. Expected ids come from git rev-parse or are derived from its answer, not from the
 * code being tested.
 */
#include "core/agent/workspace/git.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::agent::workspace {
namespace {

// Runs git with a fixed identity and no user or system configuration; fails the test on error.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> full{"-c", "user.name=Tester",        "-c", "user.email=t@example.invalid",
                                "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  // Options given with -c must stand before the subcommand, so the caller's arguments go last.
  full.insert(full.end(), args.begin(), args.end());
  auto out = worktree_git_run(dir, full);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->stderr_bytes;
  std::string s = out->stdout_bytes;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Repo {
  // Members are built in this order: home and main take their paths from tmp, and the constructor
  // runs git only once both environment variables are set.
  testing::TempDir tmp{"pavix-git"};
  testing::ScopedEnv home{"HOME", tmp.path().string()};
  testing::ScopedEnv nosys{"GIT_CONFIG_NOSYSTEM", "1"};
  fs::path main = tmp / "main";
  Repo() {
    fs::create_directories(main);
    git(main, {"init", "-q"});
  }
  std::string commit(const std::string& name) {
    testing::write_file(main / name, name);
    git(main, {"add", name});
    git(main, {"commit", "-q", "-m", name});
    return git(main, {"rev-parse", "HEAD"});
  }
};

TEST(GitHead, LooseRefsPackedRefsAndDetached) {
  Repo r;
  // HEAD already names refs/heads/main here, but neither a loose file nor packed-refs has it.
  EXPECT_EQ(git_head_resolve(r.main), std::nullopt);  // a branch without a commit
  const std::string first = r.commit("a.txt");
  EXPECT_EQ(git_head_resolve(r.main), first);
  EXPECT_EQ(git_head_resolve(r.main / ".git" / ".."), first);

  // Only in packed-refs, behind a peeled tag line.
  git(r.main, {"tag", "-a", "v1", "-m", "v1"});
  git(r.main, {"pack-refs", "--all"});
  // Had the loose file stayed, the lookup would end there and packed-refs would go unread.
  ASSERT_FALSE(fs::exists(r.main / ".git/refs/heads/main"));
  const auto packed = testing::read_file(r.main / ".git/packed-refs");
  ASSERT_NE(packed.find("\n^"), std::string::npos) << packed;
  // The added entry carries the first 39 digits of first plus a 0, and the ^ line after it is one
  // the search for refs/heads/missing has to pass over.
  testing::write_file(r.main / ".git/packed-refs",
                      packed + first.substr(0, 39) + "0 refs/heads/other\n^" + first + "\n");
  EXPECT_EQ(git_head_resolve(r.main), first);
  testing::write_file(r.main / ".git/HEAD", "ref: refs/heads/other\n");
  EXPECT_EQ(git_head_resolve(r.main), first.substr(0, 39) + "0");
  testing::write_file(r.main / ".git/HEAD", "ref: refs/heads/missing\n");
  EXPECT_EQ(git_head_resolve(r.main), std::nullopt);

  // Without the "ref: " prefix the trimmed content is itself the answer, and no ref is looked up.
  testing::write_file(r.main / ".git/HEAD", first + "\n");
  EXPECT_EQ(git_head_resolve(r.main), first);

  // Below the top of the tree nothing is found; parents are not searched.
  fs::create_directories(r.main / "sub");
  EXPECT_EQ(git_head_resolve(r.main / "sub"), std::nullopt);
  EXPECT_EQ(git_head_resolve(r.tmp / "nowhere"), std::nullopt);
}

TEST(GitHead, LinkedWorktreeThroughCommondir) {
  Repo r;
  r.commit("a.txt");
  git(r.main, {"worktree", "add", "-q", "-b", "feature", (r.tmp / "wt").string()});
  const std::string feature = git(r.tmp / "wt", {"rev-parse", "HEAD"});
  ASSERT_TRUE(fs::is_regular_file(r.tmp / "wt" / ".git"));
  // The pointer file leads to the worktree's folder under main/.git, whose HEAD names
  // refs/heads/feature; the branch itself is found through commondir.
  EXPECT_EQ(git_head_resolve(r.tmp / "wt"), feature);
  git(r.main, {"pack-refs", "--all"});
  // The same id now has to come from packed-refs in the shared folder.
  EXPECT_EQ(git_head_resolve(r.tmp / "wt"), feature);
  // A relative gitdir line is taken from the worktree's own folder.
  testing::write_file(r.tmp / "wt" / ".git", "gitdir: ../main/.git/worktrees/wt\n");
  EXPECT_EQ(git_head_resolve(r.tmp / "wt"), feature);
  testing::write_file(r.tmp / "wt" / ".git", "not a pointer\n");
  EXPECT_EQ(git_head_resolve(r.tmp / "wt"), std::nullopt);
}

TEST(GitHead, RefOutsideTheGitFolderIsNotRead) {
  Repo r;
  testing::write_file(r.tmp / "secret", "top secret\n");
  // Seen from main/.git, ../../secret is a file that does exist, so nullopt here comes from the
  // name check and not from a failed read.
  testing::write_file(r.main / ".git/HEAD", "ref: ../../secret\n");
  EXPECT_EQ(git_head_resolve(r.main), std::nullopt);
  // Joining an absolute path with / drops the left side, so this name would lead straight to the
  // file.
  testing::write_file(r.main / ".git/HEAD", "ref: " + (r.tmp / "secret").string() + "\n");
  EXPECT_EQ(git_head_resolve(r.main), std::nullopt);
}

TEST(GitRun, NeverPromptsForCredentials) {
  Repo r;
  // A remote that asks for credentials, and an askpass program that would leave a mark.
  testing::LoopbackServer server;
  server.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"repo\"");
  });
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  const fs::path mark = r.tmp / "asked";
  testing::write_file(r.tmp / "askpass.sh", "#!/bin/sh\ntouch '" + mark.string() + "'\necho secret\n", 0755);
  testing::ScopedEnv askpass("GIT_ASKPASS", (r.tmp / "askpass.sh").string());
  testing::ScopedEnv ssh_askpass("SSH_ASKPASS", (r.tmp / "askpass.sh").string());
  // Prompts are switched on in the surrounding environment, so the message expected below appears
  // only if the runner overrides this.
  testing::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");

  const std::vector<std::string> args{"-c", "credential.helper=", "ls-remote", server.url("/r.git")};
  // A run whose purpose is to reach the remote gets there, and is asked no credentials.
  auto out = tools::worktree_git_fetch(r.main, args);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->status.success());
  EXPECT_NE(out->stderr_bytes.find("terminal prompts disabled"), std::string::npos) << out->stderr_bytes;
  // Any other run does not reach it at all.
  auto closed = worktree_git_run(r.main, args);
  server.stop();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->status.success());
  EXPECT_NE(closed->stderr_bytes.find("not allowed"), std::string::npos) << closed->stderr_bytes;
  // The askpass script creates mark, so its absence shows that neither run started the script.
  EXPECT_FALSE(fs::exists(mark));
}

TEST(GitRun, ReportsStatusOutputsAndSpawnFailure) {
  Repo r;
  // Here git starts and then fails, which is a value with a failing status; the error side is for
  // a git that could not be started.
  auto bad = worktree_git_run(r.main, std::vector<std::string>{"no-such-subcommand"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->status.success());
  EXPECT_FALSE(bad->stderr_bytes.empty());
  // PATH changes only after Repo has done its work with git, and the folder it names was never
  // created.
  testing::ScopedEnv path("PATH", (r.tmp / "empty").string());
  auto missing = worktree_git_run(r.main, std::vector<std::string>{"status"});
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace tevra::agent::workspace
