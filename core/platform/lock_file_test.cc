/*
 * Checks exclusion between two processes and inside one, and that a failed open is told apart from
 * a timeout. In the first case a forked child takes the lock and two pipes order the steps: its
 * byte says the lock is held, and closing the other pipe lets it exit.
 */
#include "core/platform/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/testing/testing.h"

namespace tevra::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Poll also reports a hang-up, so closing the last write end wakes the waiter without a byte being
// sent.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(LockFile, SecondProcessTimesOutWhileTheFirstHoldsIt) {
  TempDir dir;
  const auto path = dir / ".credentials.lock";
  int held[2], release[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(held[0]);
    ::close(release[1]);  // else our own copy would keep the release pipe open
    auto lock = LockFile::acquire(path, 5s);
    if (!lock) ::_exit(2);
    [[maybe_unused]] ssize_t n = ::write(held[1], "L", 1);
    wait_readable(release[0], 10000);  // bounded: never outlive a failed test for long
    ::_exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  ASSERT_TRUE(wait_readable(held[0], 10000)) << "the first process never got the lock";

  auto now = LockFile::try_acquire(path);
  ASSERT_TRUE(now.has_value()) << now.error().to_string();
  EXPECT_FALSE(now->has_value());

  auto waited = LockFile::acquire(path, 100ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().timed_out);
  EXPECT_NE(waited.error().to_string().find("timed out"), std::string::npos);

  ::close(release[1]);  // the holder exits, which drops its lock
  int status = 0;
  // Waiting for the child's end ensures its descriptor is closed before the lock is tried again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);

  auto after = LockFile::acquire(path, 5s);
  EXPECT_TRUE(after.has_value());
}

TEST(LockFile, HoldersInOneProcessExcludeEachOtherUntilRelease) {
  TempDir dir;
  const auto path = dir / "state.lock";
  auto first = LockFile::try_acquire(path);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(testing::mode_of(path), 0600u);

  LockFile moved = std::move(**first);  // the lock travels with the object
  // The moved-from object has no descriptor left, so destroying it must not unlock; the next
  // attempt proves that.
  first->reset();
  auto second = LockFile::try_acquire(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  moved.release();
  auto third = LockFile::try_acquire(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
}

// O_CREAT makes the file but not its folder, so the open fails with ENOENT before the waiting loop
// starts.
TEST(LockFile, MissingFolderIsAnErrorNotATimeout) {
  TempDir dir;
  auto lock = LockFile::acquire(dir / "missing/x.lock", 10ms);
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().timed_out);
  EXPECT_EQ(lock.error().os.code, ENOENT);
}

}  // namespace
}  // namespace tevra::platform
