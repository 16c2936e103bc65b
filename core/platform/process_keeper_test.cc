// Contained children: a program run under a keeper, and the processes it starts however they
// detach (their own session, a double fork, nohup, their own group, SIGTERM ignored). The keeper
// is the test program built beside this one; the processes are real and every wait is bounded.
#include "core/platform/process_keeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/process.h"
#include "tests/support/testing/paths.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/zombies.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

bool alive(pid_t pid) { return testing::process_alive(pid); }
using testing::eventually;

// The pids written, one a line, into the files `names` of `dir`; waits (bounded) for all of them.
std::vector<pid_t> pids_in(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<pid_t> out;
  for (const auto& name : names) {
    pid_t pid = 0;
    const bool found = eventually([&] {
      const std::string text = testing::read_file(dir / name);
      if (text.empty() || text.back() != '\n') return false;
      return std::from_chars(text.data(), text.data() + text.size() - 1, pid).ec == std::errc() && pid > 0;
    });
    EXPECT_TRUE(found) << "no pid in " << name;
    if (found) out.push_back(pid);
  }
  return out;
}

class ContainedChild : public ::testing::Test {
 protected:
  void SetUp() override {
    keeper_ = testing::build_path("core/platform/pavix_process_keeper");
    ASSERT_TRUE(fs::exists(keeper_)) << keeper_;
    set_process_keeper({keeper_, std::string(kProcessKeeperArg)});
  }
  void TearDown() override {
    set_process_keeper({});
    // Whatever a failed case left running goes with it.
    for (pid_t pid : started_) {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  }
  Child spawn(const std::string& script, bool contained = true) {
    SpawnOptions o;
    o.argv = {"bash", "-c", script};
    o.cwd = dir_.path();
    o.new_session = true;
    o.kill_grace = 300ms;
    o.contain_descendants = contained;
    auto child = Child::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      std::abort();
    }
    return std::move(*child);
  }
  std::vector<pid_t> pids(const std::vector<std::string>& names) {
    auto out = pids_in(dir_.path(), names);
    started_.insert(started_.end(), out.begin(), out.end());
    return out;
  }

  std::string keeper_;
  TempDir dir_;
  std::vector<pid_t> started_;
};

// Each way a process can leave its parent's group or session, writing its pid to a file.
struct Detach {
  const char* name;
  const char* script;
};
const Detach kDetached[] = {
    {"setsid", "setsid sh -c 'echo $$ > p; exec sleep 300' &"},
    {"setsid --fork", "setsid -f sh -c 'echo $$ > p; exec sleep 300'"},
    {"double fork", "( sh -c 'echo $$ > p; exec sleep 300' & )"},
    {"nohup in the background", "nohup sh -c 'echo $$ > p; exec sleep 300' > /dev/null 2>&1 &"},
    {"disowned", "sh -c 'echo $$ > p; exec sleep 300' & disown"},
    {"a group of its own", "set -m; sh -c 'echo $$ > p; exec sleep 300' &"},
    {"SIGTERM ignored, detached", "setsid sh -c 'trap \"\" TERM; echo $$ > p; while :; do sleep 1; done' &"},
    {"a detached grandchild of a detached child",
     "setsid sh -c '(setsid sh -c \"echo \\$\\$ > p; exec sleep 300\" &); exec sleep 300' &"},
};

// kill_group ends every descendant, however it detached: while the program runs, and after it
// has ended and left them behind.
TEST_F(ContainedChild, KillReachesEveryDescendantHoweverItDetached) {
  for (const Detach& d : kDetached) {
    for (bool program_ends : {false, true}) {
      SCOPED_TRACE(std::string(d.name) + (program_ends ? ", program ended" : ", program running"));
      std::error_code ec;
      fs::remove(dir_.path() / "p", ec);
      Child child = spawn(std::string(d.script) + (program_ends ? "\nexit 0" : "\nexec sleep 300"));
      const auto detached = pids({"p"});
      ASSERT_EQ(detached.size(), 1u);
      ASSERT_TRUE(alive(detached[0]));
      if (program_ends) {
        // The program's own end is reported while what it left runs on.
        const auto status = child.wait(15s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
        EXPECT_TRUE(child.leftovers_alive());
      }
      (void)child.kill_group();
      EXPECT_TRUE(eventually([&] { return !alive(detached[0]); })) << "pid " << detached[0] << " outlived the kill";
      EXPECT_FALSE(child.leftovers_alive());
      EXPECT_FALSE(alive(child.pid()));
    }
  }
}

// Without a keeper a detached process is out of reach: the fault the keeper mends.
TEST_F(ContainedChild, AnUncontainedChildLosesWhatDetaches) {
  Child child = spawn("setsid sh -c 'echo $$ > p; exec sleep 300' & exec sleep 300", false);
  const auto detached = pids({"p"});
  ASSERT_EQ(detached.size(), 1u);
  (void)child.kill_group();
  EXPECT_TRUE(alive(detached[0]));
}

// wait() reports the program's own end, as without a keeper.
TEST_F(ContainedChild, WaitReportsTheProgramsEnd) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 3", 3, std::nullopt},
      {"exit 0", 0, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"sleep 300 & exit 7", 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Child child = spawn(c.script);
    const auto status = child.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
  }
  // The program's streams and folder are its own; its input is empty.
  SpawnOptions o;
  o.argv = {"bash", "-c", "pwd; cat; echo err >&2"};
  o.cwd = dir_.path();
  o.stdout_mode = Stdio::pipe;
  o.stderr_mode = Stdio::pipe;
  o.contain_descendants = true;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  const CapturedOutput out = read_output(*child, {.timeout = 15s});
  EXPECT_EQ(out.out, fs::canonical(dir_.path()).string() + "\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(child->wait(15s)->code, 0);
}

// Right after the program's end, its keeper is given a moment to leave: a program that left
// nothing is told so, one that left something is not.
TEST_F(ContainedChild, LeftoversAreToldOnceTheKeeperHadItsMoment) {
  for (bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "something left running" : "nothing left");
    Child child = spawn(leaves ? "sleep 300 >/dev/null 2>&1 & echo $! > p; exit 0" : "exit 0");
    ASSERT_EQ(child.wait(15s)->code, 0);
    if (leaves) {
      ASSERT_EQ(pids({"p"}).size(), 1u);
    }
    EXPECT_EQ(child.leftovers_alive(5s), leaves);
    (void)child.kill_group();
  }
}

// A program that ended and left something running, let go of (destroyed) by its owner: what it
// left runs on, as it would without a keeper.
TEST_F(ContainedChild, ALetGoChildsLeftoversRunOn) {
  pid_t keeper = 0;
  {
    Child child = spawn("setsid sh -c 'echo $$ > p; exec sleep 300' & exit 0");
    keeper = child.pid();
    ASSERT_EQ(child.wait(15s)->code, 0);
    ASSERT_EQ(pids({"p"}).size(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return !alive(keeper); }));
  EXPECT_TRUE(alive(started_[0]));
}

// The keeper ends everything it keeps when its owner goes, however the owner ended (the line to
// it closes), and when it is asked to (SIGTERM to its group, as a user's kill would send).
TEST_F(ContainedChild, TheKeeperEndsWhatItKeepsWhenItsOwnerGoesOrWhenAsked) {
  for (bool owner_gone : {true, false}) {
    SCOPED_TRACE(owner_gone ? "owner gone" : "SIGTERM");
    std::error_code ec;
    fs::remove(dir_.path() / "p", ec);
    // The keeper started by hand, its line a pipe the test holds.
    SpawnOptions o;
    o.argv = {keeper_,
              std::string(kProcessKeeperArg),
              "300",
              "/bin/sh",
              "sh",
              "-c",
              "setsid sh -c 'trap \"\" TERM; echo $$ > p; while :; do sleep 1; done' & exec sleep 300"};
    o.cwd = dir_.path();
    o.new_session = true;
    o.stdin_mode = Stdio::pipe;
    auto keeper = Child::spawn(o);
    ASSERT_TRUE(keeper);
    const auto detached = pids({"p"});
    ASSERT_EQ(detached.size(), 1u);
    if (owner_gone) {
      keeper->close_stdin();
    } else {
      ASSERT_EQ(::kill(-keeper->pid(), SIGTERM), 0);
    }
    const auto status = keeper->wait(20s);
    ASSERT_TRUE(status) << "the keeper did not end";
    EXPECT_EQ(status->code, 128 + SIGTERM);  // the program's end: the SIGTERM
    EXPECT_FALSE(alive(detached[0]));
  }
}

// A keeper killed outright (SIGKILL, which it cannot act on) takes the program along, and what
// stays of the program's group is still ended by a kill.
TEST_F(ContainedChild, AKeeperKilledOutrightLeavesNothingUnkept) {
  Child child = spawn("sh -c 'echo $$ > p; exec sleep 300' &\necho $$ > q\nexec sleep 300");
  const auto pids_of = pids({"p", "q"});
  ASSERT_EQ(pids_of.size(), 2u);
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  const auto status = child.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(eventually([&] { return !alive(pids_of[1]); })) << "the program outlived its keeper";
  EXPECT_TRUE(child.leftovers_alive()) << "its group is left";
  (void)child.kill_group();
  EXPECT_TRUE(eventually([&] { return !alive(pids_of[0]); })) << "a member of the group outlived the kill";
  EXPECT_FALSE(child.leftovers_alive());
}

TEST(ProcessDescendants, FollowsParentageAndLeavesZombiesOut) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 300 & (sleep 300 & wait) & wait"};
  o.new_session = true;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  // sh, its sleep, the subshell and the subshell's sleep.
  ASSERT_TRUE(eventually([&] { return process_descendants(child->pid()).size() == 3; }))
      << process_descendants(child->pid()).size();
  for (pid_t pid : process_descendants(child->pid())) EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(end_descendants(child->pid(), 300ms, 5s, false));
  EXPECT_TRUE(process_descendants(child->pid()).empty());
  EXPECT_TRUE(process_descendants(::getpid()).size() >= 1u);  // the shell itself, at least
}

}  // namespace
}  // namespace tevra::platform
