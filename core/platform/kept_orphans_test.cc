// The orphans a session keeps, with this test process as the session: what a keeper killed from
// outside leaves is ended by end_kept_orphans, what the plain children leave and what was let go
// runs on, and what of it ends is reaped. The keeper is the test program built beside this one;
// the processes are real and every wait is bounded.
#include "core/platform/kept_orphans.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/process.h"
#include "core/platform/process_keeper.h"
#include "tests/support/testing/paths.h"
#include "tests/support/testing/testing.h"
#include "tests/support/testing/zombies.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

// The parent and state of `pid` as /proc shows them; none when it is gone.
std::optional<std::pair<pid_t, char>> parent_and_state(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  const char state = stat[close + 2];
  int ppid = 0;
  const char* from = stat.data() + close + 4;
  (void)std::from_chars(from, stat.data() + stat.size(), ppid);
  return std::pair{static_cast<pid_t>(ppid), state};
}

class KeptOrphans : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string keeper = testing::build_path("core/platform/pavix_process_keeper");
    ASSERT_TRUE(fs::exists(keeper)) << keeper;
    set_process_keeper({keeper, std::string(kProcessKeeperArg)});
    keep_orphans();
  }
  void TearDown() override {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    set_process_keeper({});
    // What the cases left running was handed to this process: it is ended and reaped here, so
    // that no zombie of it meets the tests after.
    for (pid_t pid : started_) {
      if (testing::process_alive(pid)) (void)::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  }

  Child spawn(const std::string& script, bool contained) {
    SpawnOptions o;
    o.argv = {"bash", "-c", script};
    o.cwd = dir_.path();
    o.kill_grace = 300ms;
    o.contain_descendants = contained;
    auto child = Child::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      std::abort();
    }
    return std::move(*child);
  }

  // The pid a process wrote into `name` (bounded wait); 0 when none came.
  pid_t pid_in(const std::string& name) {
    pid_t pid = 0;
    const bool found = eventually([&] {
      const std::string text = testing::read_file(dir_.path() / name);
      if (text.empty() || text.back() != '\n') return false;
      return std::from_chars(text.data(), text.data() + text.size() - 1, pid).ec == std::errc() && pid > 0;
    });
    EXPECT_TRUE(found) << "no pid in " << name;
    if (found) started_.push_back(pid);
    return found ? pid : 0;
  }

  // Waits until `pid` was handed to this process.
  static bool handed_to_us(pid_t pid) {
    return eventually([&] {
      const auto p = parent_and_state(pid);
      return p && p->first == ::getpid();
    });
  }

  testing::TempDir dir_;
  std::vector<pid_t> started_;
};

// Each way a process leaves its parent behind, writing its pid to `p`; the parent ends at once.
struct Leftover {
  const char* name;
  const char* script;
};
const Leftover kLeftovers[] = {
    {"in the background", "sh -c 'echo $$ > p; exec sleep 300' &"},
    {"a double fork", "( sh -c 'echo $$ > p; exec sleep 300' & )"},
    {"nohup", "nohup sh -c 'echo $$ > p; exec sleep 300' > /dev/null 2>&1 &"},
    {"its own session", "setsid sh -c 'echo $$ > p; exec sleep 300' &"},
};

// What a plain child (a hook, git, an MCP server) leaves behind comes to us and runs on, as it
// would without us: it is no orphan of a keeper. What of it ends is reaped at the next spawn.
TEST_F(KeptOrphans, WhatAPlainChildLeavesRunsOnAndIsReapedWhenItEnds) {
  std::vector<pid_t> left;
  for (const Leftover& l : kLeftovers) {
    SCOPED_TRACE(l.name);
    std::error_code ec;
    fs::remove(dir_.path() / "p", ec);
    Child child = spawn(std::string(l.script) + "\nexit 0", /*contained=*/false);
    const pid_t pid = pid_in("p");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(child.wait(15s));
    ASSERT_TRUE(handed_to_us(pid)) << "pid " << pid << " never came to us";
    left.push_back(pid);
  }
  // One that ends after its parent: a zombie of ours until something reaps it.
  Child parent = spawn("sh -c 'echo $$ > z; sleep 0.3' & exec sleep 0.1", /*contained=*/false);
  const pid_t ended = pid_in("z");
  ASSERT_GT(ended, 0);
  ASSERT_TRUE(parent.wait(15s));
  ASSERT_TRUE(eventually([&] {
    const auto p = parent_and_state(ended);
    return p && p->first == ::getpid() && p->second == 'Z';
  })) << "pid "
      << ended << " never ended as ours";
  Child next = spawn("exit 0", /*contained=*/false);
  EXPECT_FALSE(parent_and_state(ended)) << "the ended leftover was not reaped";
  ASSERT_TRUE(next.wait(15s));

  (void)end_kept_orphans(300ms);
  for (pid_t pid : left) EXPECT_TRUE(testing::process_alive(pid)) << "pid " << pid << " was ended";
}

// What a keeper leaves when it is let go (a detached program, a program that ended with
// something still running) runs on.
TEST_F(KeptOrphans, WhatAReleasedKeeperLeavesRunsOn) {
  std::vector<pid_t> left;
  for (const Leftover& l : kLeftovers) {
    for (bool detach : {true, false}) {
      SCOPED_TRACE(std::string(l.name) + (detach ? ", detached" : ", dropped after its end"));
      std::error_code ec;
      fs::remove(dir_.path() / "p", ec);
      {
        Child child = spawn(std::string(l.script) + "\nexit 0", /*contained=*/true);
        const pid_t pid = pid_in("p");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(child.wait(15s));
        if (detach) child.detach();
        left.push_back(pid);
      }
      ASSERT_TRUE(handed_to_us(left.back())) << "pid " << left.back() << " never came to us";
    }
  }
  (void)end_kept_orphans(300ms);
  for (pid_t pid : left) EXPECT_TRUE(testing::process_alive(pid)) << "pid " << pid << " was ended";
}

// A keeper killed from outside hands what it kept to us: each of it ends with the session, in
// its keeper's group or out of it, and the end says a keeper was lost. What a plain child left in
// its own group still runs on.
TEST_F(KeptOrphans, WhatAKilledKeeperLeavesEndsWithTheSession) {
  Child plain = spawn("sh -c 'echo $$ > plain; exec sleep 300' &\nexit 0", /*contained=*/false);
  const pid_t plain_left = pid_in("plain");
  ASSERT_GT(plain_left, 0);
  ASSERT_TRUE(plain.wait(15s));

  std::vector<pid_t> orphans;
  for (const Leftover& l : kLeftovers) {
    SCOPED_TRACE(l.name);
    std::error_code ec;
    fs::remove(dir_.path() / "p", ec);
    Child child = spawn(std::string(l.script) + "\nexec sleep 300", /*contained=*/true);
    const pid_t pid = pid_in("p");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    const auto status = child.wait(15s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(handed_to_us(pid)) << "pid " << pid << " never came to us";
    orphans.push_back(pid);
  }
  const KeptOrphansEnd end = end_kept_orphans(300ms);
  EXPECT_TRUE(end.keeper_lost);
  EXPECT_GE(end.ended, orphans.size());
  for (pid_t pid : orphans) EXPECT_FALSE(parent_and_state(pid)) << "pid " << pid << " outlived the session";
  EXPECT_TRUE(testing::process_alive(plain_left)) << "what a plain child left was ended";
}

}  // namespace
}  // namespace tevra::platform
