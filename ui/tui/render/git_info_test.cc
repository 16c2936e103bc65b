/*
 * Tests the collection against real repositories in temporary directories, and the cache against a
 * fake collector with a clock moved by hand. The repository tests start from make_repo, which
 * commits three files through the git and write helpers, and then change the work tree. Two of the
 * cache tests return the running number of collections as `added`, so the value itself tells which
 * collection an answer came from.
 */
#include "ui/tui/render/git_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::tui {
namespace {

using namespace std::chrono_literals;

// Sets the identity through the environment, so that commits work on a machine where the user has
// configured none. A failed ASSERT leaves only this helper; the calling test goes on.
void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto env = platform::current_environment();
  platform::set_env_entry(env, "GIT_CONFIG_NOSYSTEM", "1");
  platform::set_env_entry(env, "GIT_AUTHOR_NAME", "t");
  platform::set_env_entry(env, "GIT_AUTHOR_EMAIL", "t@t");
  platform::set_env_entry(env, "GIT_COMMITTER_NAME", "t");
  platform::set_env_entry(env, "GIT_COMMITTER_EMAIL", "t@t");
  o.env = env;
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child.has_value());
  auto st = child->wait(30s);
  ASSERT_TRUE(st && st->success()) << "git " << args.front();
}

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next git command reads them.
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Names the branch explicitly, since the default for a new repository depends on the user's git
// configuration.
std::filesystem::path make_repo(const tevra::testing::TempDir& dir) {
  const auto repo = dir / "repo";
  std::filesystem::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  write(repo / "a.txt", "1\n2\n3\n");
  write(repo / "b.txt", "x\n");
  // The length is needed because the data starts with a NUL, which would otherwise end the string
  // at once. That NUL also makes git treat the file as binary.
  write(repo / "bin.dat", std::string("\0\1\2\3", 4));
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "init"});
  return repo;
}

// In a.txt one line is replaced (+1 -1) and one appended (+1), and b.txt gains one, which makes 3
// added and 1 removed. The three untracked lines would show up as 6.
TEST(GitInfo, SumsStagedAndUnstagedButNotUntrackedOrBinary) {
  tevra::testing::TempDir dir;
  const auto repo = make_repo(dir);
  write(repo / "a.txt", "1\nchanged\n3\nnew\n");  // unstaged: +2 -1
  write(repo / "b.txt", "x\ny\n");                // staged: +1
  git(repo, {"add", "b.txt"});
  write(repo / "bin.dat", std::string("\0\x05\x05\x05\x05", 5));  // binary: "-" fields count 0
  write(repo / "untracked.txt", "u\nu\nu\n");
  const auto info = collect_git_info(repo.string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->branch, "main");
  EXPECT_EQ(info->added, 3u);
  EXPECT_EQ(info->removed, 1u);
}

// Covers both ways to fail: a directory that exists but is no repository, and one that git cannot
// enter.
TEST(GitInfo, AbsentOutsideAWorkTree) {
  tevra::testing::TempDir dir;
  EXPECT_EQ(collect_git_info(dir.path().string()), std::nullopt);
  EXPECT_EQ(collect_git_info((dir / "missing").string()), std::nullopt);
}

TEST(GitInfo, RepositoryConfigurationStartsNoProgram) {
  tevra::testing::TempDir dir;
  const auto repo = make_repo(dir);
  const auto marker = dir / "fsmonitor-ran";
  const auto hook = dir / "fsmonitor.sh";
  write(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  // Configured only after make_repo has committed, so the helper's own add and commit cannot run
  // the hook and leave the marker.
  git(repo, {"config", "core.fsmonitor", hook.string()});
  write(repo / "a.txt", "changed\n");
  const auto info = collect_git_info(repo.string());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->added, 1u);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the repository's fsmonitor hook ran";
}

TEST(GitInfo, OneRefreshThreadForRequestsElevenSecondsApart) {
  async::ManualClock clock;
  // Atomic because the refresh thread raises it while the test thread may read it.
  std::atomic<int> collects{0};
  GitInfoCache cache(clock, [&](const std::string& dir) -> std::optional<GitInfo> {
    ++collects;
    return GitInfo{dir, static_cast<std::uint64_t>(collects.load()), 0};
  });
  auto first = cache.request("d");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->added, 1u);  // the first request runs at once
  EXPECT_EQ(cache.refreshes_started(), 0u);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(cache.request("d")->added, 1u);  // not older than 10 s: no refresh
  EXPECT_EQ(cache.refreshes_started(), 0u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.request("d")->added, 1u);  // stale value answered, one refresh started
  // Starts nothing, whichever way the race goes: either the refresh is still in flight, or it has
  // stored a value whose age on the manual clock is zero.
  cache.request("d");
  EXPECT_EQ(cache.refreshes_started(), 1u);
  // The wait uses real time, because the refresh thread runs in real time whatever the manual
  // clock says. It also keeps the thread from outliving the locals that the collector refers to.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cache.refresh_in_flight("d") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(cache.refresh_in_flight("d")) << "the refresh did not finish within 10 s";
  EXPECT_EQ(cache.request("d")->added, 2u);
  EXPECT_EQ(collects.load(), 2);
}

// After work that changed files the counts are taken again at once, not after ten seconds.
TEST(GitInfo, ARefreshAnswersTheNextRequest) {
  async::ManualClock clock;
  // A plain int is enough: the clock never moves in this test, so the collector runs only on this
  // thread.
  int collects = 0;
  GitInfoCache cache(clock, [&](const std::string& dir) -> std::optional<GitInfo> {
    ++collects;
    return GitInfo{dir, static_cast<std::uint64_t>(collects), 0};
  });
  ASSERT_EQ(cache.request("d")->added, 1u);
  EXPECT_EQ(cache.request("d")->added, 1u) << "young: from the cache";
  cache.refresh("d");
  EXPECT_EQ(cache.request("d")->added, 2u);
  EXPECT_EQ(cache.refreshes_started(), 0u) << "no thread of its own";
}

// The existence of an entry decides whether git runs, not whether it holds a value. Otherwise a
// directory outside any repository would start git on every request.
TEST(GitInfo, AbsenceIsCachedToo) {
  async::ManualClock clock;
  int collects = 0;
  GitInfoCache cache(clock, [&](const std::string&) -> std::optional<GitInfo> {
    ++collects;
    return std::nullopt;
  });
  EXPECT_EQ(cache.request("d"), std::nullopt);
  EXPECT_EQ(cache.request("d"), std::nullopt);
  EXPECT_EQ(collects, 1);
}

}  // namespace
}  // namespace tevra::tui
