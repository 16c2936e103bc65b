/*
 * Runs the listing, the details and the kill command against a background store inside a temporary
 * home folder. The fixture points TEVRA_HOME at that folder and writes task records through the
 * store's own writer, while broken records, logs and process files are written by hand. Output is
 * compared as text, so column widths, messages and line ends are part of what is pinned. The last
 * test starts real processes to cover a task that is still running.
 */
#include "cli/commands/bg_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/background/bg_meta.h"
#include "core/background/bg_process.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using background::BgMeta;
using background::BgMode;

// The order of the members matters: home_ must exist before home_env_ and work_, which are built
// from its path, and it is destroyed after both. cwd_ is set in the constructor body because
// canonical needs a folder that already exists.
class BgCommands : public ::testing::Test {
 protected:
  BgCommands() : home_env_("TEVRA_HOME", home_.path().string()) {
    fs::create_directories(work_);
    cwd_ = fs::canonical(work_).string();
  }

  // Writes only the record, with no log and no process file, so a task added this way shows as
  // finished. A failed ASSERT in here leaves this helper but not the test that called it.
  void add_task(int pid, std::string command, std::string started_at = "2025-03-01T10:00:00Z",
                BgMode mode = BgMode::kBackground, std::optional<std::string> cwd = std::nullopt) {
    BgMeta meta;
    meta.cwd = cwd.value_or(cwd_);
    meta.command = std::move(command);
    meta.started_at = std::move(started_at);
    meta.mode = mode;
    ASSERT_TRUE(background::bg_meta_write(std::to_string(pid), meta).has_value());
  }
  // Repeats the store's folder layout, so tests can add or break files behind the store's back.
  fs::path task_dir(int pid) const { return home_.path() / "bg" / std::to_string(pid); }

  struct Outcome {
    int code;
    std::string out;
    std::string err;
  };
  Outcome bg(std::optional<std::string> target) {
    CommandOutput o;
    auto r = show_background_tasks_in(cwd_, target, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    // On an error the code becomes -1, which no command returns, so a later comparison of the code
    // fails too.
    return {r.value_or(-1), o.out, o.err};
  }

  testing::TempDir home_{"pavix-bg"};
  testing::ScopedEnv home_env_;
  fs::path work_ = home_.path() / "work";
  std::string cwd_;
};

TEST_F(BgCommands, ListingCutsLongCommandsAndKeepsTheFolders) {
  EXPECT_EQ(bg(std::nullopt).out, "no background tasks in " + cwd_ + "\n");

  // 61 is the shortest length that gets cut: 57 characters and "..." make 60.
  const std::string sixty_one(61, 'x');
  add_task(4242, sixty_one);
  // Belongs to another directory, so it must be missing from the listing although its record is
  // sound.
  add_task(7, "elsewhere", "t", BgMode::kBackground, "/some/other/dir");
  // A folder whose record is broken, and a background agent's folder, are not listed.
  fs::create_directories(task_dir(99));
  testing::write_file(task_dir(99) / "meta.json", "{broken");
  fs::create_directories(home_.path() / "bg" / "agent-1");

  const std::string expected =
      "PID      STARTED                   COMMAND\n"
      "4242     2025-03-01T10:00:00Z      " +
      std::string(57, 'x') + "...\n";
  EXPECT_EQ(bg(std::nullopt).out, expected);
  EXPECT_EQ(bg("list").out, expected);
  // Listing is reading: every folder is still there.
  for (int pid : {4242, 7, 99}) EXPECT_TRUE(fs::exists(task_dir(pid))) << pid;

  // With 4242 gone only one task of this directory is left. Folders are listed in no fixed order,
  // so two rows could not be compared as exact text.
  background::bg_task_dir_remove(4242);
  // Both the pid, at nine characters, and the start overflow their columns, while the command of
  // exactly 60 characters must come through uncut.
  add_task(-12345678, std::string(60, 'y'), "a started time longer than its column");
  EXPECT_EQ(bg(std::nullopt).out,
            "PID      STARTED                   COMMAND\n"
            "-12345678 a started time longer than its column " +
                std::string(60, 'y') + "\n");
}

TEST_F(BgCommands, DetailsOfOneTask) {
  add_task(7, "make test", "2001-01-01T00:00:00Z");
  testing::write_file(task_dir(7) / "log", "line one\nline two");
  const Outcome plain = bg("7");
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(bg("+7").out, plain.out);
  // The elapsed seconds depend on the clock, so only their form is checked; the working directory
  // is compared separately below.
  const std::regex shape(
      "PID: 7\nSTATUS: finished\nCWD: .*\nSTARTED: 2001-01-01T00:00:00Z \\(elapsed [0-9]+s\\)\n"
      "COMMAND: make test\n\n--- log ---\nline one\nline two");
  EXPECT_TRUE(std::regex_match(plain.out, shape)) << plain.out;
  EXPECT_NE(plain.out.find("CWD: " + cwd_ + "\n"), std::string::npos);
  // A start centuries ago still gives a whole number of seconds.
  background::bg_task_dir_remove(7);
  // From 1700 to the present is a little over 10 billion seconds, the eleven digits starting with
  // 1 that the pattern asks for. In nanoseconds that is about 1.03e19, more than the 9.22e18 a
  // signed 64-bit count can hold.
  add_task(7, "old", "1700-01-01T00:00:00Z");
  EXPECT_TRUE(std::regex_search(bg("7").out, std::regex("\nSTARTED: 1700-01-01T00:00:00Z \\(elapsed 1[0-9]{10}s\\)\n")))
      << bg("7").out;

  struct Case {
    std::string started;
    BgMode mode;
    // When unset, no log file is written at all, which differs from an empty log.
    std::optional<std::string> log;
    std::string tail;
  };
  // Covers starts that do not parse, a start in the future that gets no elapsed time, the fixed
  // text of the two modes without a log, and a log that is missing or not UTF-8.
  const std::vector<Case> cases{
      {"yesterday-ish", BgMode::kBackground, std::string("out\n"),
       "STARTED: yesterday-ish\nCOMMAND: c\n\n--- log ---\nout\n"},
      {"2200-01-01T00:00:00Z", BgMode::kForeground, std::nullopt,
       "STARTED: 2200-01-01T00:00:00Z\nCOMMAND: c\n\n--- log ---\n(foreground task, no log file)\n"},
      {"x", BgMode::kSiblingAgent, std::nullopt,
       "STARTED: x\nCOMMAND: c\n\n--- log ---\n(sibling agent task, use bg_status for details)\n"},
      {"x", BgMode::kBackground, std::nullopt, "STARTED: x\nCOMMAND: c\n\n--- log ---\n"},
      {"x", BgMode::kBackground, std::string("bad \xFF bytes"), "STARTED: x\nCOMMAND: c\n\n--- log ---\n"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left behind. Otherwise the "out" log of the first case could
    // turn up in the fourth, which expects nothing after the log heading.
    background::bg_task_dir_remove(8);
    add_task(8, "c", c.started, c.mode);
    if (c.log) testing::write_file(task_dir(8) / "log", *c.log);
    const Outcome r = bg("8");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
  }

  BgMeta done;
  done.cwd = cwd_;
  done.command = "c";
  done.started_at = "s";
  // Given with an offset of eight hours, so 10:00:05 has to come out as 02:00:05 in UTC.
  done.completed_at = background::UtcTime{*base::parse_rfc3339("2025-03-01T10:00:05+08:00")};
  ASSERT_TRUE(background::bg_meta_write("9", done).has_value());
  EXPECT_NE(bg("9").out.find("\nCOMPLETED: 2025-03-01T02:00:05+00:00\nCOMMAND: c\n"), std::string::npos);
}

TEST_F(BgCommands, TargetsThatAreNotTasks) {
  struct Case {
    std::string target;
    int code;
    std::string err;
  };
  // The numbers sit at the edges of a 32-bit pid: 2147483648 is one too many and is refused as a
  // target, while -2147483648 still fits and is only not found.
  const std::vector<Case> cases{
      {"LIST", 2, "pavix bg: target must be 'list' or a pid, got LIST\n"},
      {"2147483648", 2, "pavix bg: target must be 'list' or a pid, got 2147483648\n"},
      {" 7", 2, "pavix bg: target must be 'list' or a pid, got  7\n"},
      {"", 2, "pavix bg: target must be 'list' or a pid, got \n"},
      {"-2147483648", 1, "pavix bg: pid -2147483648 not found\n"},
      {"+0012", 1, "pavix bg: pid 12 not found\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = bg(c.target);
    EXPECT_EQ(r.code, c.code) << c.target;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(BgCommands, KillRemovesTheFolder) {
  // No process file is written, so there is nothing to end and the answer is "already exited", yet
  // the folder must still go.
  add_task(31, "sleep 100");
  CommandOutput o;
  EXPECT_EQ(kill_background_task(31, o), 0);
  EXPECT_EQ(o.out, "31 already exited\n");
  EXPECT_FALSE(fs::exists(task_dir(31)));
  // A number with no task (never one, or one already disposed of) is no command: nothing claims
  // it ended, and the exit code says so.
  for (const int pid : {31, -4}) {
    CommandOutput again;
    EXPECT_EQ(kill_background_task(pid, again), 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "pavix bg-kill: no background command with pid " + std::to_string(pid) + "\n");
  }
}

// A task whose process runs: shown as running, and bg-kill ends its whole group.
TEST_F(BgCommands, ARunningTaskIsShownRunningAndKillEndsItsGroup) {
  platform::SpawnOptions o;
  // The shell leaves one sleep in the background and turns into the second, so the group holds two
  // processes. Ending only the leader would leave the first one alive.
  o.argv = {"/bin/sh", "-c", "echo serving; sleep 300 & exec sleep 300"};
  // The child leads a new session and with it a new process group, so its pid is also the group's
  // id.
  o.new_session = true;
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child.has_value());
  const int pid = child->pid();
  add_task(pid, "serve forever");
  auto id = background::bg_identity_for_child(pid);
  ASSERT_TRUE(id);
  // Ties the record to the live process; without it the task would show as finished, as in the
  // other tests. The identity has to be taken while the child runs.
  testing::write_file(task_dir(pid) / "process", background::bg_identity_text(*id));
  testing::write_file(task_dir(pid) / "log", "serving\n");

  EXPECT_NE(bg(std::nullopt).out.find("\n" + std::to_string(pid)), std::string::npos);
  const Outcome shown = bg(std::to_string(pid));
  EXPECT_NE(shown.out.find("\nSTATUS: running\n"), std::string::npos) << shown.out;
  EXPECT_TRUE(shown.out.ends_with("--- log ---\nserving\n")) << shown.out;

  CommandOutput killed;
  EXPECT_EQ(kill_background_task(pid, killed), 0);
  EXPECT_EQ(killed.out, "killed " + std::to_string(pid) + "\n");
  (void)child->wait(std::chrono::seconds(5));
  // Checked only after the wait above, because an ended child that has not been waited for still
  // counts as a member of its group.
  EXPECT_FALSE(platform::process_group_alive(pid)) << "a process of the group outlived bg-kill";
  EXPECT_FALSE(fs::exists(task_dir(pid)));
  CommandOutput again;
  EXPECT_EQ(kill_background_task(pid, again), 1);
  EXPECT_EQ(again.err, "pavix bg-kill: no background command with pid " + std::to_string(pid) + "\n");
}

}  // namespace
}  // namespace tevra::cli
