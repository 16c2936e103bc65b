// Sessions see each other's running commands: another process's look finds a session busy while
// its file watch is open, and never finds one that is idle, left or killed; the entry of a
// session that is gone is removed by the next look.
#include "core/platform/busy_sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/file_guard.h"
#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Another session in a child process, told by a byte what to do next and answering each: 'b' opens
// a file watch (a command starts), 'i' closes it, 'q' leaves and ends. Bounded: the child ends by
// itself when the test stops talking to it.
class OtherSession {
 public:
  OtherSession(const fs::path& folder, const fs::path& work, const fs::path& watched) {
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      join_busy_sessions(folder, work);
      std::shared_ptr<FileWatch> watch;
      for (;;) {
        pollfd p{to[0], POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 20000) != 1 || ::read(to[0], &c, 1) != 1) ::_exit(3);
        if (c == 'b') watch = watch_files(std::vector<fs::path>{watched});
        if (c == 'i') (void)watch->close();
        if (c == 'q') leave_busy_sessions();
        if (::write(from[1], &c, 1) != 1 || c == 'q') ::_exit(0);
      }
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~OtherSession() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends `c` and waits (bounded) for the child to have done it.
  bool tell(char c) {
    if (::write(to_, &c, 1) != 1) return false;
    pollfd p{from_, POLLIN, 0};
    char back = 0;
    return ::poll(&p, 1, 10000) == 1 && ::read(from_, &back, 1) == 1 && back == c;
  }

  // Killed, and reaped: its process is gone.
  void kill() {
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void reap() {
    (void)::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder / "running", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(BusySessions, ASessionIsBusyOnlyWhileItsWatchIsOpen) {
  struct Case {
    std::string what;
    char end;             // how the busy period ends: 'i' idle, 'q' left, 'k' killed
    std::size_t entries;  // the entries left once a look has run
  };
  const std::vector<Case> cases{
      {"the watch closes", 'i', 1},
      {"the session leaves", 'q', 0},
      {"the session is killed", 'k', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir("pavix-busy");
    const fs::path folder = dir.path() / "home";
    const fs::path work = dir.path() / "project";
    testing::write_file(work / ".pavix" / "settings.json", "{}");
    OtherSession other(folder, work, work / ".pavix" / "settings.json");
    ASSERT_TRUE(other.tell('b'));
    const std::int64_t after = now_ns();
    std::vector<BusySession> busy = busy_sessions(folder);
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].pid, other.pid());
    EXPECT_EQ(busy[0].work, work.string());
    EXPECT_GT(busy[0].since_ns, 0);
    EXPECT_LE(busy[0].since_ns, after);
    if (c.end == 'k') {
      other.kill();
    } else {
      ASSERT_TRUE(other.tell(c.end));
      if (c.end == 'q') other.reap();
    }
    EXPECT_TRUE(busy_sessions(folder).empty());
    EXPECT_EQ(entries_in(folder), c.entries);
  }
}

// An entry of a process that is gone, whatever it says, is removed by a look; an entry this
// process's own session keeps is never its own look's business.
TEST(BusySessions, EntriesOfProcessesThatAreGoneAreRemoved) {
  testing::TempDir dir("pavix-busy-gone");
  const fs::path folder = dir.path() / "home";
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  (void)::waitpid(gone, nullptr, 0);
  for (const std::string& name : {std::to_string(gone) + "-12345", std::string("not-an-entry"), std::string("7")}) {
    testing::write_file(folder / "running" / name, "1\n/somewhere\n");
  }
  join_busy_sessions(folder, dir.path());
  set_session_busy(true);
  EXPECT_TRUE(busy_sessions(folder).empty());
  EXPECT_EQ(entries_in(folder), 1u) << "only this process's own entry stays";
  set_session_busy(false);
  leave_busy_sessions();
  EXPECT_EQ(entries_in(folder), 0u);
}

}  // namespace
}  // namespace tevra::platform
