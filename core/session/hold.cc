#include "core/session/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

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

namespace {

// An exclusive lock on `path` (a folder or a file that must already be there) on a descriptor
// of its own: the descriptor, -2 when another holds it, -1 with errno set when it cannot be had.
// A folder is locked whole (flock); a log with a lock on its bytes of the descriptor's own
// (F_OFD_SETLK), which the appenders' lock of each line (flock) never meets.
int lock_existing(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  int rc;
  if (folder) {
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
  } else {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    do {
      rc = ::fcntl(fd, F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc == 0) return fd;
  const int why = errno;
  ::close(fd);
  if (why == EWOULDBLOCK || why == EAGAIN || why == EACCES) return -2;
  errno = why;
  return -1;
}

}  // namespace

SessionHold::SessionHold(SessionHold&& other) noexcept
    : lock_(std::move(other.lock_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      log_fd_(std::exchange(other.log_fd_, -1)),
      log_path_(std::move(other.log_path_)) {}

SessionHold& SessionHold::operator=(SessionHold&& other) noexcept {
  if (this != &other) {
    if (folder_fd_ >= 0) ::close(folder_fd_);
    if (log_fd_ >= 0) ::close(log_fd_);
    lock_ = std::move(other.lock_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    log_fd_ = std::exchange(other.log_fd_, -1);
    log_path_ = std::move(other.log_path_);
  }
  return *this;
}

SessionHold::~SessionHold() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
  if (log_fd_ >= 0) ::close(log_fd_);
}

void SessionHold::hold_log() {
  if (log_fd_ >= 0) return;
  const int fd = lock_existing(log_path_, false);
  if (fd >= 0) log_fd_ = fd;
}

std::expected<SessionHold, SessionError> SessionHold::take(const fs::path& log_path) {
  const fs::path lock_path = session_hold_path(log_path);
  if (auto made = platform::ensure_private_dir(lock_path.parent_path()); !made) {
    return std::unexpected(SessionError::from_os(made.error()));
  }
  auto lock = platform::LockFile::try_acquire(lock_path);
  if (!lock) return std::unexpected(SessionError::from_os(lock.error()));
  if (*lock) {
    // The lock file can be removed under its holder, and a second process would then take a new
    // one: the folder and the log are held as well, and whichever another holds refuses.
    const int folder = lock_existing(lock_path.parent_path(), true);
    int log = -2;
    if (folder >= 0) {
      struct stat st {};
      log = ::lstat(log_path.c_str(), &st) == 0 ? lock_existing(log_path, false) : -3;
      if (log == -1) {
        const platform::OsError error = platform::last_os_error("cannot lock " + log_path.string());
        ::close(folder);
        return std::unexpected(SessionError::from_os(error));
      }
      if (log == -2) ::close(folder);
    } else if (folder == -1) {
      return std::unexpected(
          SessionError::from_os(platform::last_os_error("cannot lock " + lock_path.parent_path().string())));
    }
    if (folder >= 0 && log != -2) {
      write_own_pid(lock_path);
      return SessionHold(std::move(**lock), folder, log >= 0 ? log : -1, log_path);
    }
    (**lock).release();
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
