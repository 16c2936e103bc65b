/*
 * Reads a file from a byte offset to its end, giving the whole rest or nothing, since a failed
 * read drops what came before it.
 */
#include "core/agent/governance/blob_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tevra::agent::governance {

std::optional<std::string> read_file_from(const std::filesystem::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Seeking past the end succeeds, so for such an offset the result is an empty string, not none.
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tevra::agent::governance
