/*
 * Masks known secrets in the bytes, then writes them to the descriptor until none remain or the
 * system reports an error.
 */
#include "cli/headless/output.h"

#include <unistd.h>

#include <cerrno>

#include "core/base/known_secrets.h"
#include "core/platform/os_error.h"

namespace tevra::cli::headless {

IoResult Output::write(std::string_view bytes) {
  const std::string masked = form_ == OutputForm::kFrames ? base::mask_known_secrets_in_json(bytes)
                                                          : base::mask_known_secrets(bytes);
  std::lock_guard lock(mu_);
  return write_locked(masked);
}

IoResult Output::write_locked(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because later calls may change errno.
      const int code = errno;
      return std::unexpected(HeadlessError{code, platform::OsError{code, ""}.os_text()});
    }
    // After a short write, say 10 of 30 bytes, the loop continues with the remaining 20.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tevra::cli::headless
