#include "core/platform/append_line.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/known_secrets.h"
#include "core/platform/platform_internal.h"

namespace tevra::platform {

namespace {

bool ends_with_line_feed(int fd, off_t size) {
  if (size <= 0) return true;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
}

// The whole-file advisory lock every writer of ours takes; released when it goes. Without one (a
// file system that has none) the caller still writes in one append.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
  }
  ~FileLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
  bool locked_ = false;
};

std::expected<off_t, OsError> file_size(int fd, const char* what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error(what));
  return st.st_size;
}

bool truncate_to(int fd, off_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::expected<void, OsError> append_whole_line(int fd, std::string_view lead_and_line) {
  // Masked before the lock is taken: the other writers do not wait for it.
  const std::string masked = base::mask_known_secrets_in_json(lead_and_line);
  std::string_view bytes = masked;
  FileLock lock(fd);
  // The length before the append: a write that fails part-way (a full disk, a file size limit)
  // is cut off again, so the log holds the line whole or not at all.
  auto before = file_size(fd, "cannot append to log");
  if (!before) return std::unexpected(before.error());
  if (!bytes.empty() && bytes.front() == '\n' && ends_with_line_feed(fd, *before)) bytes.remove_prefix(1);
  if (write_all(fd, bytes)) return {};
  OsError error = last_os_error("cannot append to log");
  if (!truncate_to(fd, *before)) error.context += " (and the part written could not be cut off again)";
  return std::unexpected(std::move(error));
}

std::expected<std::uint64_t, OsError> cut_torn_last_line(int fd) {
  FileLock lock(fd);
  auto size = file_size(fd, "cannot read log");
  if (!size) return std::unexpected(size.error());
  if (ends_with_line_feed(fd, *size)) return 0;
  // Back to just after the last line feed (the start of the file when there is none).
  off_t end = *size;
  char buf[4096];
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n;
    do {
      n = ::pread(fd, buf, static_cast<std::size_t>(end - from), from);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::unexpected(n < 0 ? last_os_error("cannot read log") : OsError{EIO, "cannot read log"});
    for (ssize_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') {
        const off_t keep = from + i;
        if (!truncate_to(fd, keep)) return std::unexpected(last_os_error("cannot cut the log's torn last line"));
        return static_cast<std::uint64_t>(*size - keep);
      }
    }
    end = from;
  }
  if (!truncate_to(fd, 0)) return std::unexpected(last_os_error("cannot cut the log's torn last line"));
  return static_cast<std::uint64_t>(*size);
}

}  // namespace tevra::platform
