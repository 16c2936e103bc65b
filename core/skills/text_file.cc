#include "core/skills/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/utf8.h"
#include "core/platform/os_error.h"

namespace tevra::skills {

namespace {

bool stat_mode(const std::filesystem::path& path, mode_t type) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

std::string os_text(int code) { return platform::OsError{code, {}}.os_text(); }

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_regular_file_followed(const std::filesystem::path& path) { return stat_mode(path, S_IFREG); }
bool is_directory_followed(const std::filesystem::path& path) { return stat_mode(path, S_IFDIR); }

std::expected<std::string, std::string> read_regular_text_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO that was swapped in after discovery must not wait for a writer.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return std::unexpected(os_text(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A short read that has reached the size fstat gave is the end: skills are read by the
    // thousand at start-up, and this saves the read that would return nothing.
    if (static_cast<std::size_t>(n) < sizeof buf && out.size() >= static_cast<std::size_t>(st.st_size)) break;
  }
  if (!base::utf8_is_valid(out)) return std::unexpected("stream did not contain valid UTF-8");
  return out;
}

}  // namespace tevra::skills
