#include "core/session/hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "core/platform/paths.h"
#include "core/session/writer.h"

namespace tevra::session {

namespace fs = std::filesystem;

namespace {

// The pid the holder wrote into the lock file; 0 when there is none (yet).
long holder_pid(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  long pid = 0;
  if (n <= 0) return 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  return ec == std::errc{} && end != buf ? pid : 0;
}

void write_own_pid(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace

fs::path session_hold_path(const fs::path& log_path) { return session_dir_of(log_path) / "holder.lock"; }

std::expected<SessionHold, SessionError> SessionHold::take(const fs::path& log_path) {
  const fs::path lock_path = session_hold_path(log_path);
  if (auto made = platform::ensure_private_dir(lock_path.parent_path()); !made) {
    return std::unexpected(SessionError::from_os(made.error()));
  }
  auto lock = platform::LockFile::try_acquire(lock_path);
  if (!lock) return std::unexpected(SessionError::from_os(lock.error()));
  if (*lock) {
    write_own_pid(lock_path);
    return SessionHold(std::move(**lock), log_path);
  }
  // The holder writes its pid right after it takes the lock: a moment is given for that.
  long pid = holder_pid(lock_path);
  for (int i = 0; pid == 0 && i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid = holder_pid(lock_path);
  }
  const std::string holder = pid > 0 ? "another pavix process (pid " + std::to_string(pid) + ")"
                                     : "another pavix process";
  return std::unexpected(SessionError::in_use("session " + log_path.stem().string() + " is open in " + holder +
                                              ": one session is used by one process at a time, or its log is "
                                              "scrambled; wait for that process to end, or start a new session"));
}

}  // namespace tevra::session
