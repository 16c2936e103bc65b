#include "core/log/output.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace tevra::log {

std::expected<std::unique_ptr<LogOutput>, platform::OsError> LogOutput::open_append(const std::filesystem::path& path,
                                                                                    Filter filter) {
  int fd;
  do {
    // 0600: the log can hold prompts, paths and other private text.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(platform::last_os_error("cannot open " + path.string()));
  return std::unique_ptr<LogOutput>(new LogOutput(fd, std::move(filter)));
}

LogOutput::~LogOutput() { ::close(fd_); }

void LogOutput::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    // A short write (a full disk, a signal mid-way) leaves the rest; finishing it keeps the
    // file line-structured for the next writer.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tevra::log
