#include "core/platform/append_line.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/platform_internal.h"

namespace tevra::platform {

namespace {

bool ends_with_line_feed(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
}

}  // namespace

std::expected<void, OsError> append_whole_line(int fd, std::string_view lead_and_line) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // Without the lock (a file system that has none) the line is still written in one append.
  if (!lead_and_line.empty() && lead_and_line.front() == '\n' && ends_with_line_feed(fd)) {
    lead_and_line.remove_prefix(1);
  }
  std::expected<void, OsError> st;
  if (!write_all(fd, lead_and_line)) st = std::unexpected(last_os_error("cannot append to log"));
  if (rc == 0) ::flock(fd, LOCK_UN);
  return st;
}

}  // namespace tevra::platform
