#include "cli/startup/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tevra::cli {

std::expected<std::optional<std::string>, platform::OsError> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(platform::last_os_error("cannot open " + path.string()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = platform::last_os_error("cannot read " + path.string());
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace tevra::cli
