/*
 * Raises real signals in the test process and reads them back through the pipe. The handlers and
 * the pipe outlast a single test, so the tests that read signals first drain leftover bytes.
 */
#include "core/platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace tevra::platform {
namespace {

using namespace std::chrono_literals;

TEST(Signals, DeliveredThroughTheSelfPipe) {
  ASSERT_TRUE(install_signal_handlers().has_value());
  const int fd = signal_fd();
  ASSERT_TRUE(install_signal_handlers().has_value()) << "installing twice must be harmless";
  EXPECT_EQ(signal_fd(), fd);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  while (take_signal()) {
  }

  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(wait_signal(5s), SIGTERM);

  // raise() returns only after the handler has run, so the two bytes lie in the pipe in this
  // order.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(wait_signal(5s), SIGINT);
  EXPECT_EQ(take_signal(), SIGHUP);
  EXPECT_EQ(take_signal(), std::nullopt);
  EXPECT_EQ(wait_signal(10ms), std::nullopt);
}

TEST(Signals, WatchedSignalArrivesThroughThePipe) {
  ASSERT_TRUE(watch_signal(SIGWINCH).has_value());
  while (take_signal()) {
  }
  ASSERT_EQ(::raise(SIGWINCH), 0);
  EXPECT_EQ(wait_signal(5s), SIGWINCH);
}

TEST(Signals, BrokenPipeIsAnErrorNotDeath) {
  ASSERT_TRUE(install_signal_handlers().has_value());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // Cleared so that the EPIPE checked below comes from this write.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tevra::platform
