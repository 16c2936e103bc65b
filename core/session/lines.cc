#include "core/session/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tevra::session {

std::expected<void, SessionError> for_each_line(
    const std::filesystem::path& path,
    const std::function<bool(std::string_view, std::uint64_t)>& on_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SessionError::from_errno(errno, "cannot open " + path.string()));
  std::vector<char> buf(1 << 16);
  std::string carry;  // the start of a line that spans reads
  std::uint64_t carry_offset = 0;
  std::uint64_t consumed = 0;  // bytes of the file before buf[0]
  std::expected<void, SessionError> result;
  bool stop = false;
  while (!stop) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(SessionError::from_errno(errno, "cannot read " + path.string()));
      break;
    }
    if (n == 0) {
      if (!carry.empty()) on_line(carry, carry_offset);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (start < chunk.size()) {
      std::size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) {
        if (carry.empty()) carry_offset = consumed + start;
        carry.append(chunk.substr(start));
        break;
      }
      bool go_on;
      if (!carry.empty()) {
        carry.append(chunk.substr(start, nl - start));
        go_on = on_line(carry, carry_offset);
        carry.clear();
      } else {
        go_on = on_line(chunk.substr(start, nl - start), consumed + start);
      }
      start = nl + 1;
      if (!go_on) {
        stop = true;
        break;
      }
    }
    consumed += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return result;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::expected<void, SessionError> truncate_file(const std::filesystem::path& path,
                                                std::uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SessionError::from_errno(errno, "cannot open " + path.string()));
  int rc = ::ftruncate(fd, static_cast<off_t>(length));
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(SessionError::from_errno(err, "cannot truncate " + path.string()));
  return {};
}

}  // namespace tevra::session
