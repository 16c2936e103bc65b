/*
 * Turns asynchronous signals into bytes that ordinary code can read in its own time. The handler
 * writes the signal number to a non-blocking pipe; take_signal() reads one byte back and
 * wait_signal() polls around it. The two descriptors are process-wide atomics set by the installer
 * under a mutex. The write end is stored before the handlers are set, the read end only once they
 * are all in place.
 */
#include "core/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tevra::platform {

namespace {

std::mutex g_install_mutex;
std::atomic<int> g_read_fd{-1};
std::atomic<int> g_write_fd{-1};

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};

// Runs in signal context, so it keeps to atomic loads and write(), which is async-signal-safe;
// taking a lock or allocating here could deadlock.
extern "C" void on_signal(int signo) {
  const int saved = errno;  // the interrupted code may be about to read errno
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // Linux signal numbers stop at 64, so one byte holds any of them.
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe means plenty of signals are already pending: dropping this one is fine.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::expected<void, OsError> install_signal_handlers() {
  std::lock_guard lock(g_install_mutex);
  if (g_read_fd.load() >= 0) return {};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_os_error("cannot create the signal pipe"));
  g_write_fd.store(fds[1]);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    // Taken before the close() calls, which may overwrite errno.
    OsError error = last_os_error("cannot ignore SIGPIPE");
    g_write_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::move(error));
  }

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Restart interrupted calls: the pipe is how code learns of the signal, not EINTR.
  action.sa_flags = SA_RESTART;
  for (int signo : kHandled) {
    if (::sigaction(signo, &action, nullptr) != 0) {
      // Leave the pipe in place: the handlers already set still need somewhere to write.
      return std::unexpected(last_os_error("cannot install the handler for signal " + std::to_string(signo)));
    }
  }
  // Published last, since a non-negative read end makes later calls return early as already
  // installed.
  g_read_fd.store(fds[0]);
  return {};
}

std::expected<void, OsError> watch_signal(int signo) {
  if (auto installed = install_signal_handlers(); !installed) return installed;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signo, &action, nullptr) != 0) {
    return std::unexpected(last_os_error("cannot install the handler for signal " + std::to_string(signo)));
  }
  return {};
}

int signal_fd() { return g_read_fd.load(); }

std::optional<int> take_signal() {
  const int fd = g_read_fd.load();
  if (fd < 0) return std::nullopt;
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return static_cast<int>(byte);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::optional<int> wait_signal(std::optional<std::chrono::milliseconds> timeout) {
  const int fd = g_read_fd.load();
  if (fd < 0) return std::nullopt;
  const bool bounded = timeout.has_value();
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    // Tried before the time left is checked, so a pending signal is returned even with a zero
    // timeout.
    if (auto signo = take_signal()) return signo;
    int wait_ms = -1;
    if (bounded) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on zero.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // Capped to fit poll()'s int; the loop makes up the rest, so 150000 ms becomes waits of
      // 60000, 60000 and about 30000.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
}

}  // namespace tevra::platform
