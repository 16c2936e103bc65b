// Helpers the platform layer's own sources share (the atomic writer, the log appender and the
// model path checks). Not for other libraries: they use the functions these helpers serve.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tevra::platform {

// How many symbolic links one path lookup follows before giving up: the kernel's own limit.
inline constexpr int kMaxLinkHops = 40;

// Writes all of `bytes` to `fd`, going on after interrupted and short writes. False with errno
// set when a write fails; a write that makes no progress counts as EIO.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tevra::platform
