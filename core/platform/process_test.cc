#include "core/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Reads one line from the child's stdout, bounded.
std::string read_line(Child& child) {
  std::string line;
  char c = 0;
  while (line.size() < 4096) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    if (::read(child.stdout_fd(), &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }

// Orphans of a killed group are handed to init, which in some containers never reaps them; as a
// subreaper this test process receives them instead, and kill_group reaps them.
class ProcessGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(ProcessGroupTest, KillingTheGroupLeavesNoMember) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "sleep 100 & echo started; sleep 100"};
  options.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  ASSERT_EQ(read_line(*child), "started");
  const pid_t pgid = child->pgid();

  ExitStatus status = child->kill_group();
  EXPECT_FALSE(status.success());
  EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ProcessGroupTest, ASessionOfItsOwnStillLeadsItsGroup) {
  struct Case {
    const char* name;
    std::optional<bool> option;
    bool process_default;
    bool own_session;
  };
  const Case cases[] = {{"default off", std::nullopt, false, false},
                        {"default on", std::nullopt, true, true},
                        {"asked for", true, false, true},
                        {"refused over the default", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_new_session_default(c.process_default);
    SpawnOptions options;
    options.argv = {"sh", "-c", "echo ready; sleep 100 & wait"};
    options.stdout_mode = Stdio::pipe;
    options.new_session = c.option;
    auto child = Child::spawn(options);
    set_new_session_default(false);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    ASSERT_EQ(read_line(*child), "ready");
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_EQ(::getsid(child->pid()) == child->pid(), c.own_session);
    const pid_t pgid = child->pgid();
    child->kill_group();
    EXPECT_TRUE(group_gone(pgid)) << "group kills still reach every member";
  }
}

TEST_F(ProcessGroupTest, SigtermIgnoredEscalatesToSigkill) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "trap '' TERM; echo ready; sleep 100 & wait"};
  options.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  ASSERT_EQ(read_line(*child), "ready");
  const pid_t pgid = child->pgid();

  ExitStatus status = child->kill_group(50ms);
  EXPECT_EQ(status.signal, SIGKILL) << status.to_string();
  EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ProcessGroupTest, MembersLeftBehindByAnEndedLeaderAreStillKilled) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "sleep 100 & echo $!"};
  options.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  const pid_t straggler = std::stoi(read_line(*child));
  auto status = child->wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(::getpgid(straggler), child->pgid());

  child->kill_group();
  EXPECT_TRUE(group_gone(child->pgid()));
}

// The owner side of the next test, run in a process of its own (this test program started again
// with the variable set): it starts a group, names it in the file, and waits to be killed.
TEST(ProcessGuardOwner, HoldsAGroupUntilKilled) {
  const char* report = std::getenv("PAVIX_GUARD_OWNER_REPORT");
  if (report == nullptr) GTEST_SKIP() << "runs only inside GuardEndsTheGroupsOfAKilledOwner";
  auto child = Child::spawn({.argv = {"sh", "-c", "sleep 300 & sleep 300; wait"}});
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  testing::write_file(std::string(report) + ".tmp", std::to_string(child->pgid()));
  std::filesystem::rename(std::string(report) + ".tmp", report);
  std::this_thread::sleep_for(300s);
}

TEST(Process, GuardEndsTheGroupsOfAKilledOwner) {
  TempDir dir;
  const std::filesystem::path report = dir / "pgid";
  auto env = current_environment();
  set_env_entry(env, "PAVIX_GUARD_OWNER_REPORT", report.string());
  auto owner = Child::spawn(
      {.argv = {"/proc/self/exe", "--gtest_filter=ProcessGuardOwner.HoldsAGroupUntilKilled"}, .env = env});
  ASSERT_TRUE(owner.has_value()) << owner.error().to_string();
  for (int i = 0; i < 2000 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(report)) << "the owner never started its group";
  const pid_t pgid = std::stoi(testing::read_file(report));
  ASSERT_TRUE(process_group_alive(pgid));

  // SIGKILL leaves the owner no chance to end the group itself.
  ASSERT_EQ(::kill(owner->pid(), SIGKILL), 0);
  ASSERT_TRUE(owner->wait(10s).has_value());
  bool alive = true;
  for (int i = 0; i < 1000 && alive; ++i) {
    alive = process_group_alive(pgid);
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive) << "group " << pgid << " outlived its owner by more than 10 s";
  if (alive) ::kill(-pgid, SIGKILL);
}

TEST(Process, StdinNotAskedForIsAtEndOfInput) {
  SpawnOptions options;
  options.argv = {"cat"};
  options.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  CapturedOutput output = read_output(*child, {.timeout = 10s});
  EXPECT_FALSE(output.timed_out) << "cat waited for input it should never have had";
  EXPECT_EQ(output.out, "");
  auto status = child->wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->to_string();
}

TEST(Process, PipesCarryInputAndBothOutputsWithoutDeadlock) {
  SpawnOptions options;
  // Fills stderr well past a pipe's buffer before writing stdout: a reader that drained only
  // stdout first would wait forever.
  options.argv = {"sh", "-c", "head -c 300000 /dev/zero >&2; cat; head -c 200000 /dev/zero"};
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  ASSERT_EQ(::write(child->stdin_fd(), "hello", 5), 5);
  child->close_stdin();

  CapturedOutput output = read_output(*child, {.timeout = 30s});
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.err.size(), 300000u);
  ASSERT_EQ(output.out.size(), 200005u);
  EXPECT_EQ(output.out.substr(0, 5), "hello");
  EXPECT_EQ(child->stdout_fd(), -1);
  EXPECT_EQ(child->stderr_fd(), -1);
  EXPECT_TRUE(child->wait(10s).value_or(ExitStatus{}).success());
}

TEST(Process, ByteCapKeepsTheHeadAndStillDrains) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "printf 0123456789; head -c 500000 /dev/zero"};
  options.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value());
  CapturedOutput output = read_output(*child, {.max_bytes = 4, .timeout = 30s});
  EXPECT_EQ(output.out, "0123");
  EXPECT_TRUE(output.out_truncated);
  EXPECT_FALSE(output.err_truncated);
  EXPECT_TRUE(child->wait(10s).value_or(ExitStatus{}).success()) << "the writer was not drained";
}

TEST(Process, ReadStopsOnTimeoutAndCancel) {
  SpawnOptions options;
  options.argv = {"sleep", "100"};
  options.stdout_mode = Stdio::pipe;
  options.kill_grace = 100ms;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(read_output(*child, {.timeout = 20ms}).timed_out);

  int cancel[2];
  ASSERT_EQ(::pipe2(cancel, O_CLOEXEC), 0);
  ASSERT_EQ(::write(cancel[1], "x", 1), 1);
  CapturedOutput output = read_output(*child, {.timeout = 10s, .cancel_fd = cancel[0]});
  EXPECT_TRUE(output.cancelled);
  EXPECT_FALSE(output.timed_out);
  ::close(cancel[0]);
  ::close(cancel[1]);
  EXPECT_FALSE(child->try_wait().has_value());
}

TEST(Process, SpawnFailuresAreValues) {
  TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::vector<std::string> argv;
    SpawnError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{"pavix-no-such-program"}, SpawnError::Kind::not_found, "program not found: pavix-no-such-program"},
      {{"/nonexistent/bin/tool"}, SpawnError::Kind::not_found, "No such file or directory"},
      {{(dir / "not-executable").string()}, SpawnError::Kind::no_permission, "Permission denied"},
      {{dir.path().string()}, SpawnError::Kind::no_permission, "Permission denied"},
      {{}, SpawnError::Kind::bad_request, "no program to run"},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn({.argv = c.argv});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, c.kind) << child.error().to_string();
    EXPECT_NE(child.error().to_string().find(c.text), std::string::npos) << child.error().to_string();
  }

  auto bad_cwd = Child::spawn({.argv = {"true"}, .cwd = dir / "missing"});
  ASSERT_FALSE(bad_cwd.has_value());
  EXPECT_NE(bad_cwd.error().to_string().find("working folder"), std::string::npos);
}

TEST(Process, EnvironmentAndFolderAreExactlyAsGiven) {
  TempDir dir;
  SpawnOptions options;
  options.argv = {"sh", "-c", "printf '%s|%s|' \"$ONLY\" \"${HOME-unset}\"; pwd"};
  options.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  options.cwd = dir.path();
  options.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  CapturedOutput output = read_output(*child, {.timeout = 10s});
  EXPECT_EQ(output.out, "this|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

// The descriptor handed over is the child's 3, whatever number it has here (3 itself too), and
// it is the only one added.
TEST(Process, APassedDescriptorIsTheChildsThree) {
  TempDir dir;
  const std::string file = (dir / "passed").string();
  { std::ofstream(file) << "passed text"; }
  auto run = [](int fd) {
    SpawnOptions options;
    options.argv = {"sh", "-c", "cat /dev/fd/3 2>/dev/null; echo; ls /proc/self/fd | wc -l"};
    options.stdout_mode = Stdio::pipe;
    options.pass_fd = fd;
    auto child = Child::spawn(options);
    EXPECT_TRUE(child.has_value()) << child.error().to_string();
    return child ? read_output(*child, {.timeout = 10s}).out : std::string();
  };
  // A descriptor the test runner left open without close-on-exec would reach the child too,
  // as it would any program started by this process: the count is of what we pass.
  for (int fd = 3; fd < 1024; ++fd) {
    if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  const std::string without = run(-1);
  const std::size_t count = std::stoul(without.substr(without.find('\n') + 1));
  for (const bool at_three : {false, true}) {
    SCOPED_TRACE(at_three ? "passed from descriptor 3" : "passed from a higher descriptor");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Descriptor 3 may be taken already in a test binary: only then is that case not made.
    if (at_three && fd != 3 && ::fcntl(3, F_GETFD) == -1) {
      const int moved = ::dup3(fd, 3, O_CLOEXEC);
      ::close(fd);
      fd = moved;
    }
    EXPECT_EQ(run(fd), "passed text\n" + std::to_string(count + 1) + "\n");
    ::close(fd);
  }
}

TEST(Process, RelativePathEntriesAreNotSearched) {
  TempDir dir;
  testing::write_file(dir / "planted", "#!/bin/sh\necho planted\n", 0755);
  for (std::string path : {".:/usr/bin:/bin", ":/usr/bin", "bin:/usr/bin"}) {
    std::filesystem::create_directories(dir / "bin");
    testing::write_file(dir / "bin/planted", "#!/bin/sh\necho planted\n", 0755);
    auto child = Child::spawn(
        {.argv = {"planted"}, .cwd = dir.path(), .env = std::vector<std::string>{"PATH=" + path}});
    ASSERT_FALSE(child.has_value()) << "PATH=" << path;
    EXPECT_EQ(child.error().kind, SpawnError::Kind::not_found);
  }
  // Found through an absolute entry of the child's own PATH, not ours.
  auto child = Child::spawn({.argv = {"planted"},
                             .env = std::vector<std::string>{"PATH=" + (dir / "bin").string()},
                             .stdout_mode = Stdio::pipe});
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(read_output(*child, {.timeout = 10s}).out, "planted\n");
}

// The command path folders reach only the children that ask for them: a program of such a folder
// shadows nothing pavix starts for itself.
TEST(Process, CommandPathFoldersServeOnlyTheChildrenThatAskForThem) {
  TempDir dir;
  testing::write_file(dir / "bin/planted", "#!/bin/sh\necho planted\n", 0755);
  testing::write_file(dir / "bin/sh", "#!/bin/sh\necho shadow\n", 0755);
  set_command_path_dirs({dir / "bin"});
  struct Case {
    std::vector<std::string> argv;
    bool command_path;
    std::string want;  // standard output; empty: the program is not found
  };
  const std::vector<Case> cases = {
      {{"planted"}, false, ""},
      {{"planted"}, true, "planted\n"},
      {{"sh", "-c", "echo real; case $PATH in " + (dir / "bin").string() + ":*) echo widened;; esac"}, false, "real\n"},
      {{"sh", "-c", "echo real"}, true, "shadow\n"},
      {{"/bin/sh", "-c", "case $PATH in " + (dir / "bin").string() + ":*) echo widened;; esac"}, true, "widened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back() + (c.command_path ? " with" : " without"));
    SpawnOptions options;
    options.argv = c.argv;
    options.command_path = c.command_path;
    options.stdout_mode = Stdio::pipe;
    auto child = Child::spawn(options);
    if (c.want.empty()) {
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().kind, SpawnError::Kind::not_found);
      continue;
    }
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    EXPECT_EQ(read_output(*child, {.timeout = 10s}).out, c.want);
  }
  set_command_path_dirs({});
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // Whatever we ignore or block must not reach the child: a shell with SIGPIPE ignored never
  // stops a `yes | head` pipeline.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto child = Child::spawn({.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}, .stdout_mode = Stdio::pipe});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(read_output(*child, {.timeout = 10s}).out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, NoZombieAfterManySpawns) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 100; ++i) {
    auto child = Child::spawn({.argv = {"true"}, .kill_grace = 100ms});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    pids.push_back(child->pid());
    if (i % 2 == 0) {
      EXPECT_TRUE(child->wait(10s).has_value());
    }
    // Odd ones are dropped at once, possibly still running: the destructor must reap them.
  }
  for (pid_t pid : pids) {
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "pid " << pid << " was never reaped";
    EXPECT_EQ(errno, ECHILD);
  }
  siginfo_t info{};
  int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  EXPECT_TRUE((rc == -1 && errno == ECHILD) || (rc == 0 && info.si_pid == 0)) << "zombie child " << info.si_pid;
}

TEST(Process, DetachedChildIsReapedInTheBackground) {
  auto child = Child::spawn({.argv = {"sh", "-c", "sleep 0.05"}});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  child->detach();
  EXPECT_EQ(child->pid(), -1);
  // The background waiter reaps it; give it a bounded while.
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    reaped = ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
    if (!reaped) ::usleep(10000);
  }
  EXPECT_TRUE(reaped);
}

TEST(Process, StandardErrorIntoAnOpenFile) {
  TempDir dir;
  const auto log = dir / "child.log";
  { std::ofstream(log) << "before\n"; }
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SpawnOptions options;
  options.argv = {"sh", "-c", "echo to-err >&2; echo to-out"};
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::fd;
  options.stderr_fd = fd;
  auto child = Child::spawn(options);
  ::close(fd);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(read_line(*child), "to-out");
  ASSERT_TRUE(child->wait(10s).has_value());
  EXPECT_EQ(testing::read_file(log), "before\nto-err\n");

  options.stderr_fd = -1;
  EXPECT_FALSE(Child::spawn(options).has_value()) << "a missing descriptor is refused";
}

TEST(Process, EnvEntryHelpers) {
  std::vector<std::string> env{"A=1", "AB=2", "B=3"};
  set_env_entry(env, "A", "9");
  set_env_entry(env, "B", std::nullopt);
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=9"}));
}

// A session of its own on a fresh pseudo-terminal, in a forked process (the test process must
// not take a terminal): the child's group becomes the foreground group, is continued after a
// Ctrl+Z-like stop, and the terminal comes back to the spawner once the child is reaped.
// Returns 0 when all held, else the number of the step that failed.
int foreground_round(const std::filesystem::path& dir) {
  if (::setsid() < 0) return 1;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 2;
  int tty = ::open(::ptsname(master), O_RDWR);
  if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) return 3;
  const std::string report = (dir / "report").string();
  SpawnOptions options;
  // Field 5 of /proc/self/stat is the group, field 8 the terminal's foreground group. The stop
  // comes from the child itself, as Ctrl+Z would send it.
  options.argv = {"sh", "-c",
                  "read -r _ _ _ _ pg _ _ fg _ < /proc/$$/stat; echo \"$pg $fg\" > '" + report +
                      "'; kill -TSTP $$; echo continued >> '" + report + "'"};
  options.foreground_tty = tty;
  options.new_session = true;  // a foreground child stays in our session all the same
  auto child = Child::spawn(options);
  if (!child) return 4;
  auto status = child->wait(std::chrono::milliseconds(20000));
  if (!status || !status->success()) return 5;
  if (::tcgetpgrp(tty) != ::getpgrp()) return 6;
  std::ifstream in(report);
  long pg = 0, fg = 0;
  std::string continued;
  in >> pg >> fg >> continued;
  if (pg != child->pid() || fg != child->pid()) return 7;
  if (continued != "continued") return 8;
  return 0;
}

TEST(Process, ForegroundChildOwnsTheTerminalUntilReaped) {
  TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(foreground_round(dir.path()));
  int raw = 0;
  // Bounded: the round's own wait gives up after 20 s.
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "failed step " << WEXITSTATUS(raw);
}

TEST(Process, ForegroundIsIgnoredWithoutOurTerminal) {
  TempDir dir;
  const int fd = ::open((dir.path() / "plain").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnOptions options;
  options.argv = {"true"};
  options.foreground_tty = fd;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  auto status = child->wait(std::chrono::milliseconds(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  ::close(fd);
}

TEST(Process, ExitStatusText) {
  EXPECT_EQ((ExitStatus{3, std::nullopt}).to_string(), "exit status 3");
  EXPECT_EQ((ExitStatus{std::nullopt, SIGKILL}).to_string(), "signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace tevra::platform
