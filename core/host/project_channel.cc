#include "core/host/project_channel.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"
#include "core/platform/sigpipe.h"

namespace tevra::host {

namespace {

constexpr std::string_view kSpaceLogTarget = log::targets::kSpace;
constexpr const char* kVariable = "PAVIX_PROJECT_CHANNEL_FD";
constexpr int kWaitMs = 1000;

// The descriptor taken over at start; -1 when none was.
std::atomic<int> g_channel_fd{-1};

// Writes `line` without ever blocking longer than the wait for room. A pipe or file is opened
// again through /proc with O_NONBLOCK, so the host's own end keeps its mode; a socket is sent to
// with MSG_DONTWAIT.
std::string write_selection(int fd, const std::string& line) {
  platform::SigpipeBlocked no_sigpipe;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::OsError{errno, "fstat"}.to_string();
  const bool socket = S_ISSOCK(st.st_mode);
  int wfd = fd;
  if (!socket) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    wfd = ::open(proc.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    // Without /proc a line that fits the pipe's atomic size cannot block once there is room.
    if (wfd < 0 && line.size() > PIPE_BUF) return "cannot write without blocking";
    if (wfd < 0) wfd = fd;
  }
  pollfd p{wfd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, kWaitMs);
  } while (ready < 0 && errno == EINTR);
  std::string result;
  if (ready <= 0 || (p.revents & POLLOUT) == 0) {
    result = ready < 0 ? platform::OsError{errno, "poll"}.to_string() : "not writable within 1 s";
  } else {
    const ssize_t n = socket ? ::send(wfd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(wfd, line.data(), line.size());
    if (n < 0) {
      result = platform::OsError{errno, "write"}.to_string();
    } else if (static_cast<std::size_t>(n) != line.size()) {
      result = "short write of " + std::to_string(n) + " bytes";
    } else {
      result = "ok";
    }
  }
  if (wfd != fd) ::close(wfd);
  return result;
}

}  // namespace

std::optional<int> parse_project_channel_fd(std::string_view text) {
  text = base::trim_ws(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars takes a leading "-" itself; "+-5" and "-" alone fail here too.
  if (ec != std::errc() || ptr != end || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  return value;
}

void project_channel_take_over() {
  const char* value = std::getenv(kVariable);
  if (value == nullptr) return;
  auto fd = parse_project_channel_fd(value);
  if (!fd || *fd <= 2) return;
  const int flags = ::fcntl(*fd, F_GETFD);
  if (flags < 0) return;
  if (::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC) != 0) return;
  g_channel_fd.store(*fd);
}

std::optional<std::string> send_space_selection(std::string_view project_key) {
  if (base::trim_ws(project_key).empty()) return std::string("space id must not be empty");
  const char* value = std::getenv(kVariable);
  if (value == nullptr) {
    TEVRA_WARN(kSpaceLogTarget, "PAVIX_PROJECT_CHANNEL_FD unset; /space selection not delivered to host");
    return std::nullopt;
  }
  std::optional<int> fd;
  if (base::utf8_is_valid(value)) fd = parse_project_channel_fd(value);
  // A number that was not taken over at start may name a descriptor of our own by now.
  if (!fd || *fd != g_channel_fd.load()) {
    TEVRA_WARN(kSpaceLogTarget, "PAVIX_PROJECT_CHANNEL_FD is not a valid fd number; /space selection dropped");
    return std::nullopt;
  }
  nlohmann::ordered_json message;
  message["type"] = "project_select";
  message["project_key"] = std::string(project_key);
  std::string line;
  try {
    line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  const std::string outcome = write_selection(*fd, line);
  TEVRA_DEBUG(kSpaceLogTarget, "project selection write", log::str("result", outcome));
  return std::nullopt;
}

}  // namespace tevra::host
