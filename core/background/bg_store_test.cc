/*
 * Checks the background-shell store from the outside: tests lay out task folders under a temporary
 * home, call the store and then look at what it returns and which folders are left. The earlier
 * tests forge the `process` file, so a task can look ended or owned by another process without one
 * being started. The later ones start real shells, record them as a starter would and check that
 * whole process groups die or survive. The folders and the watchers are state shared by the whole
 * process, so each fixture makes its own home and the process-based one ends its children and
 * watchers after every test.
 */
#include "core/background/bg_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/background/bg_process.h"
#include "core/background/bg_shells.h"
#include "core/platform/process.h"

#include "tests/support/testing/testing.h"

namespace tevra::background {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Member order matters: env_ is built from home_.path(), so home_ has to come first, and it is
// also destroyed last.
class BgStoreTest : public ::testing::Test {
 protected:
  // Has to name the same folder the store derives from TEVRA_HOME, since tests create and inspect
  // task folders here directly.
  fs::path root() const { return home_.path() / "bg"; }
  // A failed ASSERT in a void helper leaves only the helper; the test that called it runs on,
  // already marked as failed.
  void task(std::string_view name, const BgMeta& meta) { ASSERT_TRUE(bg_meta_write(name, meta)); }
  TempDir home_;
  ScopedEnv env_{"TEVRA_HOME", home_.path().string()};
};

// A root that does not exist is read as no tasks, not as an error. kill_pid finds no process file,
// so it signals nothing and returns false.
TEST_F(BgStoreTest, MissingRootIsAnEmptyStore) {
  EXPECT_TRUE(bg_list_all_tasks()->empty());
  EXPECT_FALSE(*bg_task_entry(7));
  EXPECT_FALSE(*kill_pid(7));
}

// None of these folders has a process file, so each one whose name parses as a pid belongs to
// nobody and is removed. "+7" and "007" both parse to 7, yet both go, because the scan deletes by
// the path it found and not by a path rebuilt from the number.
TEST_F(BgStoreTest, ScanPrunesNumericFoldersOnly) {
  for (std::string_view n : {"123", "+7", "-3", "007", "2147483648", "12a", "abc-1", "20250301-081502-1a2b3c4d"}) {
    fs::create_directories(root() / n);
  }
  // A plain file with a numeric name is not a task: the scan asks for a directory before it parses
  // the name.
  write_file(root() / "55", "file");
  TempDir elsewhere;
  // is_directory follows links, so this link would pass as a folder without the separate symlink
  // check in the scan.
  fs::create_symlink(elsewhere.path(), root() / "99");
  EXPECT_TRUE(bg_list_all_tasks()->empty());
  for (std::string_view gone : {"123", "+7", "-3", "007"}) EXPECT_FALSE(fs::exists(root() / gone)) << gone;
  for (std::string_view kept : {"2147483648", "12a", "abc-1", "20250301-081502-1a2b3c4d", "55", "99"}) {
    // symlink_status looks at the link itself, so "99" is checked as an entry of the root and not
    // through its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root() / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(elsewhere.path()));
}

TEST_F(BgStoreTest, PidNames) {
  struct Case {
    std::string name;
    std::optional<std::int32_t> pid;
  };
  // The limits are the delicate cases. 2147483648 is INT32_MAX + 1, which the digit loop lets
  // through so that "-2147483648" can become INT32_MIN; without the minus sign the range check
  // after the loop refuses it.
  const Case cases[] = {{"123", 123},
                        {"+7", 7},
                        {"-3", -3},
                        {"007", 7},
                        {"-2147483648", INT32_MIN},
                        {"2147483647", INT32_MAX},
                        {"2147483648", std::nullopt},
                        {"12a", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(bg_parse_pid(c.name), c.pid) << c.name;
}

// The process file of a task this process started whose command has ended (a start time no
// process has), or one another process started.
void write_identity(const fs::path& dir, std::int32_t pid, std::int32_t owner_pid) {
  // The owner's real start ticks go beside its pid, so the owner is recognised as the live process
  // it is; only the command itself is made to look ended.
  const auto owner_ticks = process_start_ticks(owner_pid);
  ASSERT_TRUE(owner_ticks);
  write_file(dir / "process", bg_identity_text({pid, UINT64_MAX, owner_pid, *owner_ticks}));
}

TEST_F(BgStoreTest, LookupAndVisibility) {
  TempDir proj;
  fs::create_directories(proj.path() / "src");
  // The lookup compares with the canonical text of the folder, so the record must hold that form
  // too; a raw temporary path that runs through a link would not match.
  BgMeta meta{bg_cwd_text(proj.path()), "npm run dev", "2025-03-01T08:15:30+00:00"};
  task("42", meta);
  write_identity(root() / "42", 42, ::getpid());
  auto entry = bg_task_entry(42);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->log_path, root() / "42" / "log");
  EXPECT_FALSE((*entry)->running);
  EXPECT_TRUE((*entry)->started_here);
  EXPECT_TRUE(*bg_task_entry_in_cwd(proj.path(), 42));
  // The folder must match exactly: neither a subfolder nor the parent of the task's cwd finds it.
  EXPECT_FALSE(*bg_task_entry_in_cwd(proj.path() / "src", 42));
  EXPECT_FALSE(*bg_task_entry_in_cwd(proj.path().parent_path(), 42));
  // The model's tools see only their own session's commands: one another live pavix started in
  // the same folder, or one that names no starter, is unknown to them.
  task("43", meta);
  // The parent process is a handy owner: alive for the test, but not this process. Task 44 gets no
  // process file at all, which leaves both running and started_here false.
  write_identity(root() / "43", 43, ::getppid());
  task("44", meta);
  for (std::int32_t pid : {43, 44}) {
    auto other = bg_task_entry(pid);
    ASSERT_TRUE(other && *other) << pid;
    EXPECT_FALSE((*other)->started_here) << pid;
    EXPECT_FALSE(*bg_task_entry_in_cwd(proj.path(), pid)) << pid;
  }

  fs::create_directories(root() / "8");
  EXPECT_FALSE(*bg_task_entry(8));  // folder without meta.json
  // A missing meta.json means no task, while one that does not parse is an error, and the lookup
  // by cwd puts its prefix with the pid in front.
  write_file(root() / "9" / "meta.json", "{oops");
  auto bad = bg_task_entry_in_cwd(proj.path(), 9);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("background_fs: read entry 9: ")) << bad.error();

  // False says that nothing was running, not that nothing was done: this process owns the task, so
  // its folder is removed all the same.
  EXPECT_FALSE(*kill_pid(42));
  EXPECT_FALSE(fs::exists(root() / "42"));
}

TEST_F(BgStoreTest, StillRunningSkipsKeptTasksAndOthersTasks) {
  struct Case {
    bool running;
    bool started_here;
    bool keep;
    bool counted;
  };
  // A pid counts only when it is running, started here and not kept. Pids are numbered from 1 in
  // table order, so the expected result is just {1}.
  const Case cases[] = {
      {true, true, false, true},    // ours, running: its end wakes us
      {true, true, true, false},    // kept after the task
      {true, false, false, false},  // another session's: nobody wakes us for it
      {false, true, false, false},  // ended already
  };
  std::vector<BgTaskEntry> entries;
  std::vector<std::int32_t> expected;
  std::int32_t pid = 1;
  for (const auto& c : cases) {
    BgTaskEntry e;
    e.pid = pid;
    e.running = c.running;
    e.started_here = c.started_here;
    e.meta.keep_after_task = c.keep;
    entries.push_back(e);
    if (c.counted) expected.push_back(pid);
    ++pid;
  }
  EXPECT_EQ(bg_pids_still_running(entries), expected);
}

TEST_F(BgStoreTest, ReaperRemovesShellFoldersAndLeavesAgents) {
  BgMeta shell{"/w", "sleep 1", "s"};
  // Task 42 belongs to another session and has no process file, so the reaper does not select it
  // but prunes it as a folder nobody can use. The agent's folder survives because its name is not
  // a pid and the scan passes over it.
  shell.session_path = "/s/other.jsonl";
  task("42", shell);
  BgMeta agent{"/w", "sibling_agent", "s"};
  agent.mode = BgMode::kSiblingAgent;
  task("20250301-081502-1a2b3c4d", agent);
  reap_background_for_session("/s/mine.jsonl");
  EXPECT_FALSE(fs::exists(root() / "42"));
  EXPECT_TRUE(fs::exists(root() / "20250301-081502-1a2b3c4d" / "meta.json"));
  // With an empty session path no record can match by session; only tasks this process started
  // could still be selected.
  EXPECT_TRUE(reap_background_for_session("").empty());  // nothing to do, nothing fails
}

TEST(BgStoppedLine, NamesWhatWasStopped) {
  struct Case {
    std::vector<BgReaped> reaped;
    std::string line;
  };
  // In the fourth case the double space and the newline with its space each shrink to one space,
  // the trailing space is dropped, and pid 13 is left out, so the count is 2. In the last, 38 + 3
  // = 41 characters exceed 40, so 39 are kept and the ellipsis makes 40; counting bytes would cut
  // elsewhere.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{12, "sleep 5", false}}, ""},  // had ended: nothing was stopped
      {{{12, "npm run dev", true}}, "Stopped background command 12 (npm run dev)\n"},
      {{{12, "npm  run\n dev ", true}, {13, "done", false}, {14, "python3 -m http.server", true}},
       "Stopped 2 background commands: 12 (npm run dev), 14 (python3 -m http.server)\n"},
      {{{7, std::string(38, 'x') + "\u00e9\u00e9\u00e9", true}},
       "Stopped background command 7 (" + std::string(38, 'x') + "\u00e9\u2026)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(bg_stopped_line(c.reaped), c.line);
}

TEST(BgProcessIdentity, TextRoundTripsAndOtherFormsAreRefused) {
  // The fields are the pid, its start ticks, the owner's pid and the owner's start ticks, in that
  // order.
  const BgProcessIdentity id{4242, 987654321, 17, 12};
  EXPECT_EQ(bg_identity_text(id), "4242 987654321 17 12\n");
  EXPECT_EQ(bg_identity_parse(bg_identity_text(id)), id);
  // Refused are too few or too many fields, letters, a negative pid, an owner pid of 0 and
  // anything trailing the last number.
  for (std::string_view bad :
       {"", "4242", "4242 1 17", "4242 1 17 12 9", "a 1 2 3", "-4 1 2 3", "4 1 0 3", "4 1 2 3x", "4  1 2 -3"}) {
    EXPECT_FALSE(bg_identity_parse(bad)) << bad;
  }
}

// ---- with real processes ------------------------------------------------------------------------

// A command in a session and group of its own, as run_bash starts one.
platform::Child start(const std::string& script) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  // A new session makes the shell the leader of its own group, so its pid is also the group id the
  // tests pass to process_group_alive.
  o.new_session = true;
  auto child = platform::Child::spawn(o);
  // ASSERT macros need a void function, and without a child the test cannot go on, so a failed
  // spawn aborts the whole run.
  if (!child) std::abort();
  return std::move(*child);
}

// Whether any process of the group is alive, asked until `limit` for it to become `want`.
bool group_alive_becomes(pid_t pgid, bool want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is asked before the clock, so a group already in the wanted state succeeds even with
  // a limit of zero.
  while (platform::process_group_alive(pgid) != want) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class BgShellStoreTest : public BgStoreTest {
 protected:
  void TearDown() override {
    // Runs even when an ASSERT cut the test short, so sleeping children and watcher threads do not
    // carry over into the next test.
    for (auto& c : children_) (void)c.kill_group(std::chrono::milliseconds(100));
    (void)bg_shells_end_all(std::chrono::seconds(10));
  }
  // The task folder of `child` as its starter writes it, owned as `owner` says.
  void record(const platform::Child& child, const std::string& command, std::optional<BgProcessIdentity> owner_of = {},
              std::optional<fs::path> session = {}) {
    // The identity is read from the live or not yet waited-for child, so tests must call record
    // before wait(). It names this process as the owner; owner_of replaces just the two owner
    // fields.
    auto id = bg_identity_for_child(child.pid());
    ASSERT_TRUE(id);
    if (owner_of) {
      id->owner_pid = owner_of->owner_pid;
      id->owner_start_ticks = owner_of->owner_start_ticks;
    }
    BgMeta meta{bg_cwd_text(proj_.path()), command, "2025-03-01T08:15:30+00:00"};
    meta.session_path = session;
    task(std::to_string(child.pid()), meta);
    write_file(root() / std::to_string(child.pid()) / "process", bg_identity_text(*id));
  }
  // An owner that is some other live process.
  BgProcessIdentity foreign_owner() {
    // The sleeper is kept in children_ so that it stays alive as an owner until TearDown. The two
    // zeros returned are placeholders that record ignores.
    children_.push_back(start("exec sleep 60"));
    const auto pid = children_.back().pid();
    return BgProcessIdentity{0, 0, pid, *process_start_ticks(pid)};
  }
  // An owner that has ended.
  BgProcessIdentity dead_owner() {
    platform::Child gone = start("exit 0");
    const auto pid = gone.pid();
    // Must come before wait(), which reaps the process and frees its pid. The extra tick returned
    // below makes the recorded start time differ from the one that process really had.
    const auto ticks = *process_start_ticks(pid);  // a zombie until waited for
    (void)gone.wait();
    return BgProcessIdentity{0, 0, pid, ticks + 1};
  }
  TempDir proj_;
  std::vector<platform::Child> children_;
};

TEST_F(BgShellStoreTest, ARunningTaskIsListedReadAndKilledWithItsWholeGroup) {
  // The shell leaves a grandchild in its group: the kill must take it too.
  platform::Child child = start("sleep 300 & exec sleep 300");
  const pid_t pid = child.pid();
  record(child, "serve");
  auto entry = bg_task_entry(pid);
  ASSERT_TRUE(entry && *entry);
  EXPECT_TRUE((*entry)->running);
  EXPECT_TRUE((*entry)->started_here);
  auto listed = bg_list_tasks_for_cwd(proj_.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(bg_pids_still_running(*listed), std::vector<std::int32_t>{pid});

  auto killed = kill_pid(pid);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(*killed);
  (void)child.wait(std::chrono::seconds(5));
  // The grandchild is not this process's child and cannot be waited for here, so the group is
  // polled until it is gone.
  EXPECT_TRUE(group_alive_becomes(pid, false)) << "a process of the group outlived the kill";
  EXPECT_FALSE(fs::exists(root() / std::to_string(pid)));
  // The folder went with the first kill, so no identity is left to read and the pid is not
  // signalled again.
  EXPECT_FALSE(*kill_pid(pid));
}

TEST_F(BgShellStoreTest, AScanKeepsWhatALiveStarterMayStillReadAndPrunesTheRest) {
  // The three tasks have all ended and differ only in their owner: this process, another live one,
  // and one that has ended. Only the last leaves its folder useless.
  platform::Child mine = start("exit 0");
  record(mine, "done here");
  (void)mine.wait();
  platform::Child theirs = start("exit 0");
  record(theirs, "done elsewhere", foreign_owner());
  (void)theirs.wait();
  platform::Child orphan = start("exit 0");
  record(orphan, "done, starter gone", dead_owner());
  (void)orphan.wait();
  fs::create_directories(root() / (".pending-" + std::to_string(dead_owner().owner_pid) + "-abc"));
  // The pid in the name is this process, which is alive, so the half-made folder must be left for
  // it to finish.
  fs::create_directories(root() / (".pending-" + std::to_string(::getpid()) + "-abc"));

  auto listed = bg_list_all_tasks();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "ended tasks are not listed";
  EXPECT_TRUE(fs::exists(root() / std::to_string(mine.pid())));
  EXPECT_TRUE(fs::exists(root() / std::to_string(theirs.pid())));
  EXPECT_FALSE(fs::exists(root() / std::to_string(orphan.pid())));
  EXPECT_TRUE(fs::exists(root() / (".pending-" + std::to_string(::getpid()) + "-abc")));
  // A finished task is missing from the list but can still be looked up by pid, which is how its
  // log stays within reach.
  auto entry = bg_task_entry(mine.pid());
  ASSERT_TRUE(entry && *entry);
  EXPECT_FALSE((*entry)->running);
}

TEST_F(BgShellStoreTest, TheReaperEndsOnlyThisSessionsTasks) {
  const fs::path session = "/s/mine.jsonl";
  platform::Child mine = start("exec sleep 300");
  record(mine, "mine", std::nullopt, session);
  platform::Child theirs = start("exec sleep 300");  // another live session, same log even
  // A matching session path is not enough: the live owner keeps this task out of the reaper's
  // reach.
  record(theirs, "theirs", foreign_owner(), session);
  platform::Child left = start("exec sleep 300");  // left by an ended run of this session
  record(left, "left", dead_owner(), session);
  platform::Child stranger = start("exec sleep 300");  // an ended run of another session
  // Not selected, as the session differs, and not pruned either, although its owner is dead,
  // because its process still runs.
  record(stranger, "stranger", dead_owner(), fs::path("/s/other.jsonl"));

  auto reaped = reap_background_for_session(session);
  std::vector<std::int32_t> pids;
  for (const auto& r : reaped) {
    EXPECT_TRUE(r.was_running) << r.pid;
    pids.push_back(r.pid);
  }
  // Tasks come back in the order the directory is read, which is not fixed, so both lists are
  // sorted before they are compared.
  std::sort(pids.begin(), pids.end());
  std::vector<std::int32_t> expected{mine.pid(), left.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
  for (auto* c : {&mine, &left}) {
    (void)c->wait(std::chrono::seconds(5));
    EXPECT_TRUE(group_alive_becomes(c->pid(), false));
    EXPECT_FALSE(fs::exists(root() / std::to_string(c->pid())));
  }
  for (auto* c : {&theirs, &stranger}) {
    EXPECT_TRUE(platform::process_group_alive(c->pid()));
    EXPECT_TRUE(fs::exists(root() / std::to_string(c->pid()) / "meta.json"));
  }
  // Handed to the fixture so that TearDown ends the two groups the reaper rightly left running.
  children_.push_back(std::move(theirs));
  children_.push_back(std::move(stranger));
}

TEST_F(BgShellStoreTest, AWatchedShellsEndIsRecordedAndReportedUnlessEndedHere) {
  // on_end runs on the watcher's thread, so ends is touched only under mu while a watcher may
  // still report.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BgShellEnd> ends;
  auto watch = [&](platform::Child child) {
    background::bg_shell_watch(
        {std::move(child), std::nullopt, {}, [&](const BgShellEnd& end, const async::CancelToken&) {
           std::lock_guard lock(mu);
           ends.push_back(end);
           cv.notify_all();
         }});
  };
  platform::Child failing = start("exit 3");
  const pid_t failing_pid = failing.pid();
  // Recorded before the watch starts, because the watcher writes the end into this meta.json and
  // may do so at once. The pid is copied first since the child is moved away.
  record(failing, "exit 3");
  watch(std::move(failing));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !ends.empty(); })) << "no report";
    EXPECT_EQ(ends[0].pid, failing_pid);
    EXPECT_EQ(ends[0].status.code, 3);
    EXPECT_EQ(bg_shell_end_text(ends[0]), "exit code 3");
  }
  // The record says how it ended; the folder stays for the log to be read.
  auto meta = bg_meta_load(std::to_string(failing_pid));
  // Reading the record straight after the report relies on the watcher having written it before
  // calling on_end.
  ASSERT_TRUE(meta && *meta);
  EXPECT_TRUE((*meta)->completed_at);
  EXPECT_EQ((*meta)->status, BgStatus::kFailed);
  EXPECT_EQ((*meta)->outcome, BgOutcome(BgFailed{"exit code 3"}));

  // Killed from here: no report.
  platform::Child server = start("exec sleep 300");
  const pid_t server_pid = server.pid();
  record(server, "serve");
  watch(std::move(server));
  // The first one's watcher is done a moment after its report (it looks for leftovers first).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The time limit turns a watcher that never leaves the list into a failure of the check below
  // instead of a hang.
  while (bg_shells_watched() != std::vector<std::int32_t>{server_pid} && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(bg_shells_watched(), std::vector<std::int32_t>{server_pid});
  ASSERT_TRUE(*kill_pid(server_pid));
  // Joining the watchers makes the count final: a wrong report for the killed server would have
  // arrived by now, so one entry means only the failing shell was reported.
  ASSERT_TRUE(bg_shells_end_all(std::chrono::seconds(10)));
  std::lock_guard lock(mu);
  EXPECT_EQ(ends.size(), 1u);
}

}  // namespace
}  // namespace tevra::background
