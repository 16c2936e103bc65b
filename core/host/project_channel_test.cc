/*
 * Exercises the project channel from outside, by running a small driver program whose descriptor 7
 * is the write end of a pipe. A separate process is needed because the descriptor is taken over
 * once at program start and because inheritance shows only across a spawn. Each test passes the
 * variable's text and a list of actions to run_driver, which collects the pipe's content, the
 * driver's result and log files and its standard output. The last test calls the number parser
 * directly.
 */
#include "core/host/project_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testing/paths.h"
#include "tests/support/testing/testing.h"

namespace tevra::host {
namespace {

struct DriverRun {
  // Text the driver leaves for its actions. "send ok" means only that no error text came back; a
  // dropped selection gives it too.
  std::string result;
  std::string log;
  std::string out;      // the driver's standard output and error
  std::string channel;  // what the reader end of the pipe at descriptor 7 received
  // True only when read returned 0, that is, when no process holds a write end any more; it stays
  // false if the time bound passes first.
  bool channel_eof = false;
};

// Starts the driver with a pipe's write end at descriptor 7 (unless `no_pipe`), the variable set
// to `fd_text` (unset when none), waits for it (bounded) and reads the pipe.
DriverRun run_driver(std::optional<std::string> fd_text, std::vector<std::string> actions,
                     bool read_after_exit = false) {
  testing::TempDir dir;
  int fds[2];
  // Close-on-exec keeps both original ends out of the driver; the copy made by dup2 at 7 does not
  // carry the flag and survives. The parent closes its own write end after the spawn, or the end
  // of the pipe could never be seen.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 7);
  const std::string out_path = (dir / "out").string();
  // Both streams append to one file, so neither overwrites the other's output.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> args = {
      ::tevra::testing::build_path("tests/support/project_channel_driver/project_channel_driver"), dir.path().string()};
  for (auto& a : actions) args.push_back(a);
  // These pointers lead into the strings of `args`, so `args` must be complete before this loop
  // and stay unchanged until the spawn. The same holds for `env` and `envp`.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // A value inherited from the test's own environment is left out, so that no `fd_text` really
  // means unset.
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("PAVIX_PROJECT_CHANNEL_FD=")) env.emplace_back(*e);
  }
  if (fd_text) env.push_back("PAVIX_PROJECT_CHANNEL_FD=" + *fd_text);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);

  DriverRun run;
  int status = 0;
  bool reaped = false;
  // Polls for the exit up to 2000 times, 10 ms apart, about 20 s. A driver that has to be killed
  // stays unreaped here and is collected by the waitpid after the read loop.
  if (read_after_exit) {
    // Nobody reads the pipe while the driver runs; it must end on its own.
    for (int i = 0; i < 2000 && !reaped; ++i) {
      reaped = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!reaped) ::usleep(10'000);
    }
    if (!reaped) {
      ADD_FAILURE() << "the driver hangs on a pipe nobody reads";
      ::kill(pid, SIGKILL);
    }
  }
  // Read the pipe until its end (every writer gone) or a bound passes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // The remaining time is computed anew on each round, so many small reads together still keep
    // to the one 20 s bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      run.channel_eof = n == 0;
      break;
    }
    run.channel.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!reaped) {
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver status " << status;
  run.result = testing::read_file(dir / "result");
  run.log = testing::read_file(dir / "log");
  run.out = testing::read_file(dir / "out");
  return run;
}

// Logged both for text that is no number and for a number that was not taken over at start.
constexpr std::string_view kInvalid = "PAVIX_PROJECT_CHANNEL_FD is not a valid fd number; /space selection dropped";

TEST(ProjectChannel, DeliversOneLine) {
  DriverRun run = run_driver(" 7 ", {"send:p2"});
  // The exact text also fixes the member order, type before project_key, and the single newline
  // that ends the message.
  EXPECT_EQ(run.channel, "{\"type\":\"project_select\",\"project_key\":\"p2\"}\n");
  EXPECT_TRUE(run.channel_eof);
  EXPECT_EQ(run.result, "send ok\n");
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(run.out, "");
}

TEST(ProjectChannel, InvalidNumbersWriteNothing) {
  struct Case {
    std::string fd_text;
    std::vector<std::string> actions;
  };
  // The first three fail to parse: trailing text, no digits, and a value beyond 32 bits. "1" and
  // "-7" do parse, but the take-over accepts only descriptors above 2.
  const Case cases[] = {
      {"7x", {"send:p2"}},
      {"+", {"send:p2"}},
      {"12345678901", {"send:p2"}},
      {"1", {"send:p2"}},
      {"-7", {"send:p2"}},
      // Not open at start; a pipe of the program's own lands there afterwards.
      {"9", {"late:9", "send:p2"}},
  };
  for (const Case& c : cases) {
    DriverRun run = run_driver(c.fd_text, c.actions);
    EXPECT_EQ(run.channel, "") << c.fd_text;
    // With "1" a wrongly accepted number would put the JSON line on standard output, which would
    // show here.
    EXPECT_EQ(run.out, "") << c.fd_text;
    EXPECT_NE(run.log.find(kInvalid), std::string::npos) << c.fd_text << ": " << run.log;
    // Searched for, not compared whole, because the "late" action adds a line of its own.
    EXPECT_NE(run.result.find("send ok\n"), std::string::npos) << c.fd_text;
    if (c.fd_text == "9") {
      EXPECT_NE(run.result.find("late 0\n"), std::string::npos) << run.result;
    }
  }
}

TEST(ProjectChannel, UnsetAndBlankKey) {
  DriverRun unset = run_driver(std::nullopt, {"send:p2"});
  EXPECT_NE(unset.log.find("PAVIX_PROJECT_CHANNEL_FD unset; /space selection not delivered to host"),
            std::string::npos);
  EXPECT_EQ(unset.result, "send ok\n");
  // The key is checked before the variable is read, so a blank one gives the error text and
  // neither a log line nor a write.
  DriverRun blank = run_driver("7", {"send:  "});
  EXPECT_EQ(blank.result, "send space id must not be empty\n");
  EXPECT_EQ(blank.log, "");
  EXPECT_EQ(blank.channel, "");
}

// The sleeping child outlives the driver. Had it inherited descriptor 7, the pipe would stay open
// after the driver's exit and its end would not be reached.
TEST(ProjectChannel, ChildrenDoNotInheritIt) {
  DriverRun run = run_driver("7", {"spawn-sleep", "send:p2"});
  EXPECT_TRUE(run.channel_eof) << "a child of the driver still holds the channel";
  EXPECT_EQ(run.channel, "{\"type\":\"project_select\",\"project_key\":\"p2\"}\n");
  // The process id follows "sleep ", which is 6 characters long; the child must be killed here
  // since nothing else in the test ends it.
  const auto at = run.result.find("sleep ");
  ASSERT_NE(at, std::string::npos);
  ::kill(static_cast<pid_t>(std::stol(run.result.substr(at + 6))), SIGKILL);
}

TEST(ProjectChannel, FullPipeDoesNotHang) {
  // The pipe is filled and nobody reads it until the driver has ended.
  DriverRun run = run_driver("7", {"fill", "send:p2"}, /*read_after_exit=*/true);
  // With no room in the pipe the write gives up after its one second wait. The selection is lost,
  // but the caller still gets no error.
  EXPECT_EQ(run.result, "send ok\n");
  EXPECT_TRUE(run.channel_eof);
  EXPECT_EQ(run.channel.find("project_select"), std::string::npos);
}

TEST(ParseProjectChannelFd, Texts) {
  EXPECT_EQ(parse_project_channel_fd(" 7 "), 7);
  EXPECT_EQ(parse_project_channel_fd("+7"), 7);
  // A negative number is valid text for the parser; refusing it is left to the take-over.
  EXPECT_EQ(parse_project_channel_fd("-3"), -3);
  // Parsing is decimal and must use up the whole text, so "0x7" stops at the x and "7 7" at the
  // inner blank.
  for (const char* bad : {"", " ", "+", "-", "7x", "12345678901", "0x7", "7 7"}) {
    EXPECT_EQ(parse_project_channel_fd(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tevra::host
