/*
 * Exercises the prompt history against real files in temporary folders. The tests go from the
 * file's location and line format through reading, appending and withdrawing to masking, failed
 * writes, concurrent writers and project keys. ScopedEnv steers the environment variables that the
 * code reads at each call, so it has to outlive the calls it is meant for. Two tests fork, to
 * confine a resource limit to a child or to make processes compete for the lock.
 */
#include "core/session/history.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/known_secrets.h"
#include "core/session/lines.h"
#include "core/session/test_support.h"
#include "core/session/writer.h"

namespace tevra::session {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ScopedEnv {
 public:
  // A missing value unsets the variable while an empty string sets it to empty; the tests need
  // both. The old value is saved first, so the destructor can restore it or unset a variable that
  // was not there.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

HistoryEntry entry(std::string text, std::string project, std::int64_t ts = 1) {
  return HistoryEntry{std::move(text), ts, std::move(project), "sid", false};
}

// Gives the raw status of std::system, which the callers only compare with 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(PromptHistoryTest, LocationFollowsTevraHome) {
  TempDir dir;
  {
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv tevra("TEVRA_HOME", (dir.path() / "th").string());
    EXPECT_EQ(history_file_path(), dir.path() / "th" / "history.jsonl");
  }
  {
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv tevra("TEVRA_HOME", std::string());  // empty counts as unset
    EXPECT_EQ(history_file_path(), dir.path() / ".pavix" / "history.jsonl");
  }
}

TEST(PromptHistoryTest, LineFormat) {
  EXPECT_EQ(history_entry_to_json(HistoryEntry{"ls -la", -5, "/p", "s", true}),
            R"({"display":"ls -la","timestamp_ms":-5,"project":"/p","session_id":"s","bash":true})");
  struct Case {
    std::string line;
    bool ok;
  };
  // Accepted are a missing bash, an unknown key and the array form. Refused are a missing
  // session_id, 1.0 where an integer is due, a number one above the largest 64-bit signed value, a
  // repeated key and a null bash.
  const Case cases[] = {
      {R"({"display":"a","timestamp_ms":1,"project":"p","session_id":"s"})", true},
      {R"({"display":"a","timestamp_ms":1,"project":"p","session_id":"s","x":[1]})", true},
      {R"(["a",1,"p","s"])", true},
      {R"({"display":"a","timestamp_ms":1,"project":"p"})", false},
      {R"({"display":"a","timestamp_ms":1.0,"project":"p","session_id":"s"})", false},
      {R"({"display":"a","timestamp_ms":9223372036854775808,"project":"p","session_id":"s"})", false},
      {R"({"display":"a","display":"b","timestamp_ms":1,"project":"p","session_id":"s"})", false},
      {R"({"display":"a","timestamp_ms":1,"project":"p","session_id":"s","bash":null})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(history_entry_from_json(c.line).has_value(), c.ok) << c.line;
}

TEST(PromptHistoryTest, ReadKeepsNewestHundredOfTheProject) {
  TempDir dir;
  fs::path file = dir / "history.jsonl";
  std::string text;
  for (int i = 0; i < 200; ++i) {
    // Every fourth entry belongs to the other project, which leaves 150 of the 200 to "mine".
    text += history_entry_to_json(entry("e" + std::to_string(i), i % 4 == 3 ? "other" : "mine", i)) + "\n";
    // A line that is not JSON and a blank one must be skipped without ending the read.
    if (i == 10) text += "garbage\n  \n";
  }
  write_file(file, text);
  auto list = history_read(file, "mine");
  ASSERT_EQ(list.size(), 100u);
  // e199 is the other project's, since 199 % 4 is 3, so e198 is the newest here.
  EXPECT_EQ(list[0].display, "e198");
  // The 50 oldest of the 150 are cut. Each block of four holds three of "mine", so the first one
  // kept, at index 50 = 16 * 3 + 2, has the timestamp 16 * 4 + 2 = 66.
  EXPECT_EQ(list[99].timestamp_ms, 66);  // 150 entries of the project; the 100th newest
  EXPECT_TRUE(history_read(dir / "missing", "mine").empty());
}

TEST(PromptHistoryTest, AppendAndWithdrawUnderTheLock) {
  TempDir dir;
  ScopedEnv tevra("TEVRA_HOME", (dir.path() / "th").string());
  // Unset for the test, or a value from the surrounding environment would keep the file from being
  // written.
  ScopedEnv skip("TEVRA_SKIP_PROMPT_HISTORY", std::nullopt);
  PromptHistory h(dir.path());
  HistoryEntry first = h.append("first", false, "sid", 10);
  HistoryEntry second = h.append("!ls", true, "sid", 11);
  ASSERT_EQ(h.entries().size(), 2u);
  fs::path file = dir.path() / "th" / "history.jsonl";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  h.withdraw(second);
  EXPECT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(read_file(file), history_entry_to_json(first) + "\n");

  // Another instance appended after our entry: nothing is cut.
  ASSERT_TRUE(history_append(file, entry("theirs", h.project())));
  std::string before = read_file(file);
  // The last line is now the other instance's, so the file stays whole, while the entry still
  // leaves the memory, where it is the newest.
  h.withdraw(first);
  EXPECT_EQ(read_file(file), before);
  EXPECT_TRUE(h.entries().empty());

  {
    ScopedEnv skip_now("TEVRA_SKIP_PROMPT_HISTORY", std::string("1"));
    h.append("memory only", false, "sid", 12);
    EXPECT_EQ(h.entries().size(), 1u);
    EXPECT_EQ(read_file(file), before);
  }
  // A torn last line is closed before the next entry.
  write_file(file, before + "{\"display\":\"to");
  // Without the newline written first, this entry would be glued to the fragment and the joined
  // line would not parse.
  ASSERT_TRUE(history_append(file, entry("after", h.project())));
  auto list = history_read(file, h.project());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].display, "after");
}

// A value known to be secret that the user typed is written masked; this run's recall keeps what
// was typed, and withdrawing the entry still finds its line.
TEST(PromptHistoryTest, TypedSecretsAreWrittenMasked) {
  base::register_known_secret("hist-typed-Secret-5151");
  TempDir dir;
  ScopedEnv tevra("TEVRA_HOME", (dir.path() / "th").string());
  ScopedEnv skip("TEVRA_SKIP_PROMPT_HISTORY", std::nullopt);
  PromptHistory h(dir.path());
  h.append("kept", false, "sid", 10);
  // The quotes check that masking the encoded line leaves its JSON escapes intact.
  HistoryEntry typed = h.append("use \"hist-typed-Secret-5151\"", false, "sid", 11);
  const fs::path file = dir.path() / "th" / "history.jsonl";
  EXPECT_EQ(read_file(file).find("Secret-5151"), std::string::npos) << read_file(file);
  EXPECT_EQ(history_read(file, h.project())[0].display, "use \"[REDACTED]\"");
  EXPECT_EQ(h.entries().front().display, typed.display);
  // The entry passed in holds the typed text, not the masked one, so the line is found only
  // because the withdrawal masks it again.
  h.withdraw(typed);
  ASSERT_EQ(history_read(file, h.project()).size(), 1u);
  EXPECT_EQ(history_read(file, h.project())[0].display, "kept");
}

// An entry that does not fit (the file size limit stands in for a full disk) leaves the file as
// it was: no torn line for the next entry to close.
TEST(PromptHistoryTest, AFailedAppendLeavesTheFileAsItWas) {
  TempDir dir;
  fs::path file = dir / "history.jsonl";
  ASSERT_TRUE(history_append(file, entry("first", "p")));
  const std::string before = read_file(file);
  // The size limit and the ignored signal last for the life of a process, so a child takes them on
  // and the test process keeps its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Room for 40 more bytes lets the first part of the 4000-character entry through before the
    // write fails, so there is something to cut back. With SIGXFSZ ignored, the failure comes as
    // an error from write instead of ending the child.
    const rlim_t limit = before.size() + 40;
    struct rlimit lim {
      limit, limit
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(history_append(file, entry(std::string(4000, 'x'), "p")) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 0 when history_append returned an error and with 1 when it claimed
  // success.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported";
  EXPECT_EQ(read_file(file), before);
}

TEST(PromptHistoryTest, FourProcessesAppendWholeLines) {
  TempDir dir;
  fs::path file = dir / "history.jsonl";
  constexpr int kProcs = 4, kEach = 500;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach && ok; ++i) {
        // The text grows with i, so lines of many lengths compete; the number at its end keeps the
        // entries of one process distinct.
        ok = history_append(file, entry(std::string(i % 700, 'x') + std::to_string(i), "p" + std::to_string(p), i))
                 .has_value();
        // This entry is never written, so the withdrawal must cut nothing while the others append.
        // A wrong cut would show in the line count below.
        if (i % 50 == 0) (void)history_withdraw(file, entry("never", "none"));
      }
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::size_t lines = 0;
  ASSERT_TRUE(for_each_line(file, [&](std::string_view l, std::uint64_t) {
    ++lines;
    EXPECT_TRUE(history_entry_from_json(l)) << l;
    return true;
  }));
  EXPECT_EQ(lines, static_cast<std::size_t>(kProcs * kEach));
  // The limit of 1000 is needed because the default would stop at 100 of the 500 entries.
  for (int p = 0; p < kProcs; ++p) EXPECT_EQ(history_read(file, "p" + std::to_string(p), 1000).size(), 500u);
}

TEST(PromptHistoryTest, ProjectKeysOfRepositoriesAndWorktrees) {
  TempDir dir;
  fs::path outside = dir.path() / "plain";
  fs::create_directories(outside / "sub");
  // With no .git on the way up, the starting folder itself is the key; this relies on the
  // temporary folder not lying inside a repository.
  EXPECT_EQ(project_root_for_history(outside / "sub"), (outside / "sub").string());

  if (run("git --version") != 0) GTEST_SKIP() << "git not installed";
  fs::path repo = dir.path() / "repo";
  fs::create_directories(repo / "a" / "b");
  // Name, email and first branch are given on the command line, so the commit does not depend on
  // the user's git settings.
  std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@e -c init.defaultBranch=main ";
  ASSERT_EQ(run(git + "init -q"), 0);
  // The worktrees below are made on new branches, which need a commit to start from.
  write_file(repo / "f.txt", "x");
  ASSERT_EQ(run(git + "add f.txt"), 0);
  ASSERT_EQ(run(git + "commit -q -m init"), 0);
  ASSERT_EQ(run(git + "worktree add -q '" + (dir.path() / "wt1").string() + "' -b one"), 0);
  ASSERT_EQ(run(git + "worktree add -q '" + (dir.path() / "wt2").string() + "' -b two"), 0);
  fs::create_directories(dir.path() / "wt2" / "deep");

  std::string key = repo.string();
  EXPECT_EQ(project_root_for_history(repo / "a" / "b"), key);
  EXPECT_EQ(project_root_for_history(dir.path() / "wt1"), key);
  // Starts below the worktree's top, so the climb to its .git file and the way from there to the
  // main checkout are both covered.
  EXPECT_EQ(project_root_for_history(dir.path() / "wt2" / "deep"), key);

  // The resume picker finds the same worktrees through git itself.
  auto dirs = session_worktree_dirs(dir.path() / "wt1");
  // Sorted so that the comparison does not depend on the order in which the folders are listed.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs,
            (std::vector<std::string>{repo.string(), (dir.path() / "wt1").string(), (dir.path() / "wt2").string()}));
  EXPECT_TRUE(session_worktree_dirs(outside).empty());

  // A .git file whose commondir cannot be read (a submodule, say) keys the folder itself.
  fs::path sub = dir.path() / "submodule";
  // The gitdir line reads well but its folder does not exist, so the lookup stops at commondir and
  // falls back to the starting folder.
  write_file(sub / ".git", "gitdir: " + (dir.path() / "nowhere").string() + "\n");
  EXPECT_EQ(project_root_for_history(sub), sub.string());
}

}  // namespace
}  // namespace tevra::session
