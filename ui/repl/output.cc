#include "ui/repl/output.h"

#include <unistd.h>

#include <cerrno>

namespace tevra::repl {

void ReplOutput::out(std::string_view text) {
  std::lock_guard lock(mu_);
  write_all(out_fd_, text);
}

void ReplOutput::err(std::string_view text) {
  std::lock_guard lock(mu_);
  write_all(err_fd_, text);
}

void ReplOutput::write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tevra::repl
