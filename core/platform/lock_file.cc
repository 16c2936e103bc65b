/*
 * Takes an exclusive flock on a descriptor opened afresh for each attempt, so owning the lock
 * means owning that descriptor. Both ways in open the file and then try without blocking: one
 * answers at once, the other polls until its deadline. On success the descriptor passes to a
 * LockFile; otherwise it is closed before returning. An fd_ of -1 marks an object that holds
 * nothing.
 */
#include "core/platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tevra::platform {

std::string LockError::to_string() const {
  if (timed_out) return os.context.empty() ? "timed out waiting for a lock" : os.context;
  return os.to_string();
}

namespace {

std::expected<int, OsError> open_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error("cannot open lock file " + path.string()));
  return fd;
}

// 1 = locked, 0 = held elsewhere, -1 = error (errno set).
int try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 0 : -1;
  }
}

}  // namespace

std::expected<LockFile, LockError> LockFile::acquire(const std::filesystem::path& path,
                                                     std::chrono::milliseconds timeout) {
  auto fd = open_lock(path);
  if (!fd) return std::unexpected(LockError{false, fd.error()});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int got = try_lock(*fd);
    if (got == 1) return LockFile(*fd, path);
    if (got < 0) {
      OsError error = last_os_error("cannot lock " + path.string());
      ::close(*fd);
      return std::unexpected(LockError{false, std::move(error)});
    }
    auto now = std::chrono::steady_clock::now();
    // Checked after the attempt, so a timeout of zero still tries once.
    if (now >= deadline) {
      ::close(*fd);
      return std::unexpected(LockError{true, OsError{0, "timed out waiting for the lock on " + path.string()}});
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // The pause doubles up to a cap: 1, 2, 4, 8, 16, then 25 ms. A short hold is noticed soon and
    // a long one costs few wakeups.
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

std::expected<std::optional<LockFile>, OsError> LockFile::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock(path);
  if (!fd) return std::unexpected(fd.error());
  int got = try_lock(*fd);
  if (got == 1) return std::optional<LockFile>(LockFile(*fd, path));
  // Read before close, which may overwrite errno; dropped when the lock is merely busy.
  OsError error = last_os_error("cannot lock " + path.string());
  ::close(*fd);
  if (got == 0) return std::optional<LockFile>();
  return std::unexpected(std::move(error));
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Our own lock goes first: overwriting fd_ would leak the descriptor and keep its file locked.
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor drops the lock; the file stays so others need not race to make it.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tevra::platform
