#include "cli/startup/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tevra::cli {

std::expected<bool, platform::OsError> read_file_pieces(const std::filesystem::path& path,
                                                        const std::function<void(std::string_view)>& piece) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(platform::last_os_error("cannot open " + path.string()));
  }
  std::vector<char> buf(std::size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = platform::last_os_error("cannot read " + path.string());
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    piece(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return true;
}

std::expected<std::optional<std::string>, platform::OsError> read_file_bytes(const std::filesystem::path& path) {
  std::string out;
  auto found = read_file_pieces(path, [&](std::string_view piece) { out.append(piece); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace tevra::cli
