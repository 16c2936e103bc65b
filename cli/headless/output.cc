#include "cli/headless/output.h"

#include <unistd.h>

#include <cerrno>

#include "core/platform/os_error.h"

namespace tevra::cli::headless {

IoResult Output::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return write_locked(bytes);
}

IoResult Output::write_locked(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      return std::unexpected(HeadlessError{code, platform::OsError{code, ""}.os_text()});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tevra::cli::headless
