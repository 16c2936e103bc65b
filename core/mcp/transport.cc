#include "core/mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/mcp/log_targets.h"
#include "core/mcp/stderr_log.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/platform/sigpipe.h"

namespace tevra::mcp {
namespace {

constexpr std::size_t kPipeReadChunk = 8192;

// Variables of the host application that a server must not inherit (its entry may set them).
constexpr const char* kHostVariables[] = {"PAVIX_HOST_CHANNEL_CMD",   "PAVIX_ROUTER_CREDENTIAL_HOST_CMD",
                                          "PAVIX_ROUTER_BASE_URL",    "PAVIX_PROJECT_LIST",
                                          "PAVIX_PROJECT_CHANNEL_FD", "PAVIX_MANAGED_DIR"};

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

TransportError closed_error() { return {TransportError::Kind::kNotConnected, "transport is closed"}; }

}  // namespace

std::expected<std::unique_ptr<StdioTransport>, TransportError> StdioTransport::spawn(platform::SpawnOptions options) {
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(options);
  if (!child) return std::unexpected(TransportError{TransportError::Kind::kIo, child.error().to_string()});
  if (child->stdin_fd() < 0)
    return std::unexpected(TransportError{TransportError::Kind::kIo, "child stdin was not piped"});
  if (child->stdout_fd() < 0) {
    return std::unexpected(TransportError{TransportError::Kind::kIo, "child stdout was not piped"});
  }
  // Writes wait in poll() beside the stop descriptor, so a server that stops reading cannot hold
  // a sender (or close) forever.
  const int flags = ::fcntl(child->stdin_fd(), F_GETFL);
  if (flags >= 0) ::fcntl(child->stdin_fd(), F_SETFL, flags | O_NONBLOCK);
  const int stop_send = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int stop_recv = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_send < 0 || stop_recv < 0) {
    const int code = errno;
    if (stop_send >= 0) ::close(stop_send);
    if (stop_recv >= 0) ::close(stop_recv);
    child->detach();
    return std::unexpected(TransportError{TransportError::Kind::kIo, platform::OsError{code, "eventfd"}.to_string()});
  }
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(*child), stop_send, stop_recv));
}

namespace {
// How long a dropped server has to end by itself at the end of its input, and then after SIGTERM.
constexpr std::chrono::milliseconds kDroppedServerGrace{1500};
constexpr std::chrono::milliseconds kDroppedServerKillGrace{1000};
}  // namespace

StdioTransport::StdioTransport(platform::Child child, int stop_send_fd, int stop_recv_fd)
    : child_(std::move(child)), pid_(child_.pid()), stop_send_fd_(stop_send_fd), stop_recv_fd_(stop_recv_fd) {}

StdioTransport::~StdioTransport() {
  shutdown();
  {
    std::lock_guard lock(write_mu_);
    closed_ = true;
    child_.close_stdin();
  }
  // A server ends at the end of its input. One that does not (it never answered, or ignores its
  // input) must not outlive us: after a short grace its whole group is killed and reaped. That
  // happens on a thread of its own so that dropping a connection never waits on a server; it is
  // detached because it owns nothing but that child, and until it is done the exit guard still
  // covers the group (the child is not forgotten), so the server goes with us even if we end first.
  std::thread([child = std::move(child_)]() mutable {
    if (!child.wait(kDroppedServerGrace)) (void)child.kill_group(kDroppedServerKillGrace);
  }).detach();
  ::close(stop_send_fd_);
  ::close(stop_recv_fd_);
}

int StdioTransport::release_stderr() { return child_.release_stderr(); }

void StdioTransport::shutdown() {
  signal_fd(stop_send_fd_);
  signal_fd(stop_recv_fd_);
}

std::expected<void, TransportError> StdioTransport::send(const RpcMessage& message) {
  std::string line = rpc_encode(message);
  line.push_back('\n');
  std::lock_guard lock(write_mu_);
  if (closed_ || child_.stdin_fd() < 0) return std::unexpected(closed_error());
  platform::SigpipeBlocked no_sigpipe;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(child_.stdin_fd(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{child_.stdin_fd(), POLLOUT, 0}, {stop_send_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return std::unexpected(TransportError{TransportError::Kind::kIo, platform::last_os_error("poll").os_text()});
      }
      if (fds[1].revents != 0) return std::unexpected(closed_error());
      continue;
    }
    return std::unexpected(TransportError{TransportError::Kind::kIo,
                                          platform::errno_text(errno) + " (os error " + std::to_string(errno) + ")"});
  }
  return {};
}

std::optional<std::string> StdioTransport::read_line() {
  for (;;) {
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (at_end_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLineBytes) {
      TEVRA_WARN(kTransportLogTarget, "mcp stdio decode failed: line longer than " + std::to_string(kMaxLineBytes) +
                                          " bytes without a line end");
      end_reason_ = "the server sent a line longer than " + std::to_string(kMaxLineBytes) + " bytes (" +
                    std::to_string(kMaxLineBytes >> 20) +
                    " MiB) without a line end, more than one message may hold; pavix closed its connection";
      return std::nullopt;
    }
    pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {stop_recv_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      TEVRA_WARN(kTransportLogTarget, "mcp stdio read failed: " + platform::last_os_error("poll").os_text());
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    char chunk[kPipeReadChunk];
    const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      TEVRA_WARN(kTransportLogTarget, "mcp stdio read failed: " + platform::last_os_error("read").os_text());
      return std::nullopt;
    }
    if (n == 0) {
      at_end_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<RpcMessage> StdioTransport::receive() {
  while (!ended_) {
    std::optional<std::string> line = read_line();
    if (!line) break;
    if (!base::utf8_is_valid(*line)) {
      TEVRA_WARN(kTransportLogTarget, "mcp stdio read failed: stream did not contain valid UTF-8");
      end_reason_ = "the server sent a line that is not valid UTF-8; pavix closed its connection";
      break;
    }
    auto message = rpc_decode(*line);
    if (message) return std::move(*message);
    // A JSON-RPC error without a request id (a parse-error report, say) cannot be matched to
    // anything; it is skipped rather than ending the connection.
    auto generic = nlohmann::json::parse(*line, nullptr, false);
    if (!generic.is_discarded() && generic.is_object() && generic.contains("id") && generic["id"].is_null() &&
        generic.contains("error")) {
      TEVRA_DEBUG(kTransportLogTarget, "ignoring json-rpc error without request id: " + message.error());
      continue;
    }
    TEVRA_WARN(kTransportLogTarget, "mcp stdio decode failed: " + message.error());
    end_reason_ = "the server sent a line that is no JSON-RPC message (" + message.error() +
                  "); pavix closed its connection";
    break;
  }
  // Whatever ended the stream, it stays ended.
  ended_ = true;
  return std::nullopt;
}

std::expected<void, TransportError> StdioTransport::close(std::chrono::milliseconds grace) {
  // Senders blocked on a full pipe give up first, so the input can be taken.
  signal_fd(stop_send_fd_);
  {
    std::lock_guard lock(write_mu_);
    closed_ = true;
    child_.close_stdin();
  }
  if (!child_.wait(grace)) child_.kill_group(std::chrono::milliseconds(0));
  return {};
}

std::optional<std::filesystem::path> stdio_log_path(const McpTransportSpec& spec, const std::filesystem::path& home,
                                                    std::string_view server_name) {
  if (!std::holds_alternative<McpStdioSpec>(spec)) return std::nullopt;
  const std::int64_t ms = std::max<std::int64_t>(0, base::unix_millis(base::now()));
  return home / ".pavix" / "mcp" / "logs" / (std::string(server_name) + "-" + std::to_string(ms) + ".log");
}

std::vector<std::string> stdio_child_environment(const McpStdioSpec& spec) {
  std::vector<std::string> env = spec.without_secrets ? platform::environment_without_secrets()
                                                      : platform::current_environment();
  for (const char* name : kHostVariables) platform::set_env_entry(env, name, std::nullopt);
  for (const auto& [name, value] : spec.env) platform::set_env_entry(env, name, value);
  return env;
}

std::expected<std::unique_ptr<StdioTransport>, StdioSpawnError> stdio_transport_start(
    const McpStdioSpec& spec, const std::optional<std::filesystem::path>& log_path) {
  int log_fd = -1;
  if (log_path) {
    if (log_path->has_parent_path()) {
      if (auto made = platform::ensure_private_dir(log_path->parent_path()); !made) {
        return std::unexpected(StdioSpawnError{StdioSpawnError::Kind::kIo, made.error().to_string()});
      }
    }
    // Read too: a log grown past its bound is cut to its newest output (stderr_log.h).
    log_fd = ::open(log_path->c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      return std::unexpected(StdioSpawnError{StdioSpawnError::Kind::kIo,
                                             platform::last_os_error("open " + log_path->string()).to_string()});
    }
  }
  platform::SpawnOptions options;
  options.argv.push_back(spec.command);
  options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
  options.env = stdio_child_environment(spec);
  options.command_path = true;  // a server may be a program of a plugin's bin folder
  // The server's stderr reaches its log through a pipe of ours rather than straight into the
  // file, so the log can be held to a bounded tail (a server that writes without end must not
  // fill the disk).
  if (log_fd >= 0) options.stderr_mode = platform::Stdio::pipe;
  auto transport = StdioTransport::spawn(std::move(options));
  if (!transport) {
    if (log_fd >= 0) ::close(log_fd);
    return std::unexpected(
        StdioSpawnError{StdioSpawnError::Kind::kSpawn, "spawn mcp stdio command: " + transport.error().message});
  }
  if (log_fd >= 0) {
    const int pipe_fd = (*transport)->release_stderr();
    if (pipe_fd >= 0) {
      start_stderr_log(pipe_fd, log_fd);
    } else {
      ::close(log_fd);
    }
  }
  return std::move(*transport);
}

}  // namespace tevra::mcp
