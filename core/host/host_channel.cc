/*
 * Runs one JSON-RPC exchange with a freshly started child process over its stdin and stdout, one
 * JSON document per line. host_channel_call spawns the child, lends its pipes to an Exchange, and
 * run_exchange sends the handshake, the notification and the tool call in that order;
 * release_child then takes the child whatever the outcome was. Both pipes are non-blocking: reads
 * and writes are tried first, and wait_fd, where the deadline and the cancel token are looked at,
 * is entered when the kernel would have blocked. Failures travel as HostErrorCode values, while
 * the command parsers log a warning and yield no command.
 */
#include "core/host/host_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/async/cancel_fd.h"
#include "core/base/utf8.h"
#include "core/base/version.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"
#include "core/platform/process.h"
#include "core/platform/sigpipe.h"

namespace tevra::host {

namespace {

constexpr std::string_view kHostChannelLogTarget = log::targets::kHostChannel;
using Clock = std::chrono::steady_clock;
using Kind = HostErrorCode::Kind;

using async::CancelFd;

// The flags are read first so that the others survive. When they cannot be read, the descriptor is
// left as it was.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events`, the token fires or the deadline passes. Errors of the
// wait itself are reported as I/O errors.
enum class Ready : std::uint8_t { kReady, kTimeout, kCancelled };
// Each round works out the remaining time again from the fixed deadline, so interrupted or capped
// polls do not stretch the wait. `cancel_fd` may be negative; the token is then polled by time
// alone.
std::expected<Ready, int> wait_fd(int fd, short events, Clock::time_point deadline, const async::CancelToken& cancel,
                                  int cancel_fd) {
  for (;;) {
    // Looked at before the clock, so a call that is both cancelled and overdue reports cancelled.
    if (cancel.is_cancelled()) return Ready::kCancelled;
    const auto now = Clock::now();
    if (now >= deadline) return Ready::kTimeout;
    // Rounded up: with 0.4 ms left, truncation would give poll a timeout of 0 and the loop would
    // spin until the deadline, while ceil gives 1.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Without an eventfd the token is looked at every 50 ms instead.
    const int timeout_ms = static_cast<int>(std::min<std::int64_t>(left, cancel_fd >= 0 ? 60'000 : 50));
    // The second entry counts only with a valid `cancel_fd`; otherwise poll is told of one entry.
    // The 60 s cap keeps the value within int, and a longer wait simply takes another round.
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    const int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Checked again before readiness, so a cancel wins over data that arrived during the same
    // poll.
    if (cancel.is_cancelled()) return Ready::kCancelled;
    // Any event counts, including POLLHUP and POLLERR, which poll reports unasked. The caller then
    // repeats its read or write and learns of the end or the error there. With n == 0 the loop
    // goes round and the deadline check decides.
    if (n > 0 && fds[0].revents != 0) return Ready::kReady;
  }
}

// Called once kReady has been ruled out, so whatever is not a cancel is a timeout.
HostErrorCode waited_out(Ready r) {
  return HostErrorCode::of(r == Ready::kCancelled ? Kind::kCancelled : Kind::kTimeout);
}

// One exchange's pipes and the bytes read but not yet taken as lines.
class Exchange {
 public:
  // Keeps references to the child and the token and borrows the descriptor; all three must outlive
  // the exchange.
  Exchange(platform::Child& child, const async::CancelToken& cancel, int cancel_fd)
      : child_(child), cancel_(cancel), cancel_fd_(cancel_fd) {
    // A blocking read or write could sit in the kernel past the deadline and ignore the token, so
    // both ends must return EAGAIN instead.
    set_nonblocking(child_.stdin_fd());
    set_nonblocking(child_.stdout_fd());
  }

  // Serializes `message`, writes it as one line. Timeout and cancelled come back as such.
  std::expected<void, HostErrorCode> write_message(const nlohmann::json& message, Clock::time_point deadline) {
    std::string line;
    try {
      // dump() throws on strings that are not valid UTF-8, which the caller's arguments may hold.
      // That becomes an internal error before a byte is written.
      line = message.dump();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(HostErrorCode::internal(std::string("host channel encode: ") + e.what()));
    }
    // The newline is the frame. dump() without indentation escapes line ends inside strings, so
    // the message itself holds none.
    line += '\n';
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process.
    // The guard spans the whole loop because the child may exit between two writes.
    platform::SigpipeBlocked no_sigpipe;
    std::size_t done = 0;
    while (done < line.size()) {
      // A pipe may take part of the line. Of 100000 bytes with 65536 accepted, the next round
      // starts at offset 65536 with 34464 left.
      const ssize_t n = ::write(child_.stdin_fd(), line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto ready = wait_fd(child_.stdin_fd(), POLLOUT, deadline, cancel_, cancel_fd_);
        if (!ready) return std::unexpected(write_failed(ready.error()));
        if (*ready != Ready::kReady) return std::unexpected(waited_out(*ready));
        continue;
      }
      // A write that returns 0 sets no errno, so EIO stands in for it.
      return std::unexpected(write_failed(n < 0 ? errno : EIO));
    }
    // A pipe has nothing buffered on our side: the line is flushed once written.
    return {};
  }

  // Reads lines until the reply whose id is `expect_id`.
  HostResult<nlohmann::json> read_response(std::uint64_t expect_id, Clock::time_point deadline) {
    // Lines that are not the awaited reply are skipped, so a host may print banners, logs and
    // notifications in between. The deadline covers the whole wait and is not renewed per line.
    for (;;) {
      auto line = read_line(deadline);
      if (!line) return std::unexpected(line.error());
      // An empty optional means the output ended, which differs from an empty line: the child left
      // without answering.
      if (!*line) {
        TEVRA_WARN(kHostChannelLogTarget, "host channel subprocess exited before responding",
                   log::field("expect_id", expect_id));
        return std::unexpected(HostErrorCode::unavailable());
      }
      std::string_view text = base::trim_ws(**line);
      if (text.empty()) continue;
      // With exceptions turned off, a parse failure yields a discarded value, and plain text is
      // passed over cheaply.
      nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
      if (value.is_discarded()) {
        TEVRA_DEBUG(kHostChannelLogTarget, "skipping non-JSON line on host channel stdout");
        continue;
      }
      if (!value.is_object()) continue;
      auto id = value.find("id");
      // The id must be an unsigned JSON number: for 1, the string "1", 1.0 and -1 do not match.
      // Notifications carry no id and drop out here too.
      if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != expect_id) continue;
      auto error = value.find("error");
      if (error != value.end()) {
        const nlohmann::json* code = error->is_object() && error->contains("code") ? &(*error)["code"] : nullptr;
        // This one code is turned into the unavailable kind, so callers see it as they see a host
        // that cannot be started. Other codes become internal errors with the host's message.
        if (code && code->is_number_integer() && code->get<std::int64_t>() == -32602) {
          TEVRA_WARN(kHostChannelLogTarget, "host reported unknown tool (-32602); bridge too old for live switch");
          return std::unexpected(HostErrorCode::unavailable());
        }
        const nlohmann::json* message = error->is_object() && error->contains("message") ? &(*error)["message"]
                                                                                         : nullptr;
        return std::unexpected(HostErrorCode::internal(
            "host channel rpc error: " +
            (message && message->is_string() ? message->get<std::string>() : std::string("unknown JSON-RPC error"))));
      }
      // The whole response object is returned; the caller picks out `result`.
      return value;
    }
  }

 private:
  // Every write failure ends as unavailable with the reason in the log, whereas read failures keep
  // their reason in an internal error.
  static HostErrorCode write_failed(int code) {
    TEVRA_WARN(kHostChannelLogTarget, "host channel write failed",
               log::field("err", platform::OsError{code, "write"}.to_string()));
    return HostErrorCode::unavailable();
  }
  static HostErrorCode read_failed(std::string what) { return HostErrorCode::internal("host channel read: " + what); }

  // The next line without its "\n" (and a "\r" before it); none at the end of output.
  HostResult<std::optional<std::string>> read_line(Clock::time_point deadline) {
    // Each round tries the cheapest source first: a line already buffered, then the size limit,
    // then the end of output, then a read. Several lines that arrive in one chunk are thus handed
    // out without touching the pipe again.
    for (;;) {
      // Starting at `scanned_` avoids searching old bytes again: after 65536 bytes without a line
      // end, the next search begins at offset 65536.
      const std::size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // The bytes behind the removed line move to the front and have not been searched yet.
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Invalid UTF-8 fails the exchange instead of being skipped like other non-JSON output.
        if (!base::utf8_is_valid(line)) return std::unexpected(read_failed("stream did not contain valid UTF-8"));
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buffer_.size();
      // Tested after the search, so it applies to a line still without an end. Exactly 16777216
      // bytes may wait for more; one further byte without a line end fails. As a read adds at most
      // 65536 bytes, the buffer stays within one chunk of the limit.
      if (buffer_.size() > kMaxHostLineBytes) return std::unexpected(read_failed("line too long"));
      if (eof_) {
        // Once the output has ended, leftover bytes form one last line, and the call after that
        // finds the buffer empty and returns none.
        if (buffer_.empty()) return std::optional<std::string>();
        // The last line ends with the output.
        std::string line = std::move(buffer_);
        // A moved-from string has an unspecified value; the next call relies on it being empty.
        buffer_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!base::utf8_is_valid(line)) return std::unexpected(read_failed("stream did not contain valid UTF-8"));
        return std::optional<std::string>(std::move(line));
      }
      char chunk[65536];
      const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(read_failed(platform::OsError{errno, "read"}.to_string()));
      }
      // Reached when the pipe is empty but still open. After kReady the loop simply reads again.
      auto ready = wait_fd(child_.stdout_fd(), POLLIN, deadline, cancel_, cancel_fd_);
      if (!ready) return std::unexpected(read_failed(platform::OsError{ready.error(), "poll"}.to_string()));
      if (*ready != Ready::kReady) return std::unexpected(waited_out(*ready));
    }
  }

  platform::Child& child_;
  const async::CancelToken& cancel_;
  int cancel_fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end
  bool eof_ = false;
};

// The id here must match the one run_exchange waits for.
nlohmann::json initialize_request() {
  return nlohmann::json{{"id", 1},
                        {"jsonrpc", "2.0"},
                        {"method", "initialize"},
                        {"params",
                         {{"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", "tevra"}, {"version", std::string(base::product_version_string())}}},
                          {"protocolVersion", "2025-03-26"}}}};
}

// Steps 6 to 9: handshake, notification, tool call, payload.
HostResult<nlohmann::json> run_exchange(Exchange& ex, std::string_view tool, const nlohmann::json& arguments,
                                        std::chrono::milliseconds handshake_limit,
                                        std::chrono::milliseconds call_limit) {
  {
    // One limit covers both sending the request and waiting for its reply.
    const auto deadline = Clock::now() + handshake_limit;
    auto step = ex.write_message(initialize_request(), deadline);
    // A failed write takes the place of the reply, so the check below handles both.
    HostResult<nlohmann::json> reply = step ? ex.read_response(1, deadline) : std::unexpected(step.error());
    if (!reply) {
      if (reply.error().kind == Kind::kTimeout) TEVRA_WARN(kHostChannelLogTarget, "host channel handshake timed out");
      return std::unexpected(reply.error());
    }
  }
  // The second limit starts afresh and spans the notification, the call and its reply. With 15 s
  // and 180 s the two phases may take up to 195 s together.
  const auto deadline = Clock::now() + call_limit;
  auto timed_out = [&](const HostErrorCode& e) {
    if (e.kind == Kind::kTimeout)
      TEVRA_WARN(kHostChannelLogTarget, "host channel tools/call timed out", log::str("tool", tool));
    return std::unexpected(e);
  };
  // A notification has no id and gets no reply, so the tool call follows at once.
  if (auto sent = ex.write_message({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, deadline); !sent) {
    return timed_out(sent.error());
  }
  // Id 2 keeps this reply apart from anything still carrying the handshake's id.
  nlohmann::json call{{"id", 2},
                      {"jsonrpc", "2.0"},
                      {"method", "tools/call"},
                      {"params", {{"arguments", arguments}, {"name", std::string(tool)}}}};
  auto sent = ex.write_message(call, deadline);
  if (!sent) return timed_out(sent.error());
  auto reply = ex.read_response(2, deadline);
  if (!reply) return timed_out(reply.error());

  auto result = reply->find("result");
  if (result == reply->end()) return std::unexpected(HostErrorCode::internal("host channel response missing result"));
  // Points into `reply`, which must stay alive until the payload is parsed. Of the content entries
  // the first is used.
  const nlohmann::json* text = nullptr;
  if (result->is_object()) {
    auto content = result->find("content");
    if (content != result->end() && content->is_array() && !content->empty() && (*content)[0].is_object()) {
      auto t = (*content)[0].find("text");
      if (t != (*content)[0].end() && t->is_string()) text = &*t;
    }
  }
  if (!text) return std::unexpected(HostErrorCode::internal("host channel response missing content text"));
  // `result` is known to be an object here, since `text` was found inside it. As the text is
  // checked first, an isError reply without text reports the missing text.
  if (auto is_error = result->find("isError");
      is_error != result->end() && is_error->is_boolean() && is_error->get<bool>()) {
    return std::unexpected(HostErrorCode::internal("host channel tool reported isError"));
  }
  try {
    // The payload is JSON inside a JSON string, hence the second parse: the text {"ok":true}
    // becomes an object.
    return nlohmann::json::parse(text->get_ref<const std::string&>());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(HostErrorCode::internal(std::string("host channel payload parse: ") + e.what()));
  }
}

// Step 10: the child is told to stop and handed to a waiter that kills it after the grace.
void release_child(platform::Child child, std::chrono::milliseconds grace) {
  // Closing stdin lets a child that reads to the end of its input finish by itself; SIGTERM covers
  // one that does not. If it is already gone, no thread is started.
  child.close_stdin();
  child.signal_group(SIGTERM);
  if (child.try_wait()) return;
  try {
    // Detached on purpose: the caller must not wait for the child to go. The thread owns the
    // child alone and ends once it is reaped (after at most the grace and a SIGKILL).
    std::thread([c = std::move(child), grace]() mutable {
      // An exception that leaves a thread's function ends the whole process, so it stops here.
      try {
        c.kill_group(grace);
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the child's destructor kills and reaps it here instead.
  }
}

}  // namespace

// The value is a JSON array, not a shell line, so arguments with blanks need no quoting rules and
// ls -l is refused.
std::optional<HostCommand> parse_host_channel_cmd(std::string_view value, std::string_view env_name) {
  const std::string_view trimmed = base::trim_ws(value);
  if (trimmed.empty()) return std::nullopt;
  HostCommand command;
  try {
    nlohmann::json doc = nlohmann::json::parse(trimmed);
    // Thrown to join the parser's own errors in the catch below, which gives one warning for each
    // malformed form.
    if (!doc.is_array()) throw std::invalid_argument("expected a JSON array of strings");
    for (const auto& item : doc) {
      if (!item.is_string()) throw std::invalid_argument("expected a JSON array of strings");
      command.push_back(item.get<std::string>());
    }
  } catch (const std::exception& e) {
    TEVRA_WARN(kHostChannelLogTarget, "host channel command is not a JSON string array; capability disabled",
               log::str("err", e.what()), log::str("env_name", env_name));
    return std::nullopt;
  }
  // The program name must hold more than blanks; later arguments may be empty, as in ["/bin/host",
  // ""]. The strings are returned untrimmed.
  if (command.empty() || base::trim_ws(command.front()).empty()) {
    TEVRA_WARN(kHostChannelLogTarget, "host channel command is empty; capability disabled",
               log::str("env_name", env_name));
    return std::nullopt;
  }
  return command;
}

std::optional<HostCommand> host_channel_cmd_from_env(const char* env_name) {
  const char* value = std::getenv(env_name);
  // A string_view must not be built from a null pointer, so an unset variable is handled before
  // parsing.
  if (value == nullptr) return std::nullopt;
  return parse_host_channel_cmd(value, env_name);
}

// After a successful spawn each outcome is stored in `out` instead of returned, so that
// release_child is reached.
HostResult<nlohmann::json> host_channel_call(const HostCommand& command, std::string_view tool,
                                             const nlohmann::json& arguments, std::chrono::milliseconds handshake_limit,
                                             std::chrono::milliseconds call_limit, const async::CancelToken& cancel,
                                             std::chrono::milliseconds kill_grace) {
  if (command.empty()) return std::unexpected(HostErrorCode::unavailable());
  TEVRA_DEBUG(kHostChannelLogTarget, "spawning host channel subprocess", log::str("tool", tool));
  platform::SpawnOptions options;
  options.argv = command;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  // Discarded, so a chatty child cannot stall on a stderr pipe that nobody drains.
  options.stderr_mode = platform::Stdio::null;
  options.kill_grace = kill_grace;
  auto spawned = platform::Child::spawn(options);
  if (!spawned) {
    TEVRA_WARN(kHostChannelLogTarget, "host channel spawn failed", log::str("err", spawned.error().to_string()));
    return std::unexpected(HostErrorCode::unavailable());
  }
  platform::Child child = std::move(*spawned);
  HostResult<nlohmann::json> out = std::unexpected(HostErrorCode::unavailable());
  if (child.stdin_fd() < 0) {
    out = std::unexpected(HostErrorCode::internal("host channel stdin unavailable"));
  } else if (child.stdout_fd() < 0) {
    out = std::unexpected(HostErrorCode::internal("host channel stdout unavailable"));
  } else {
    // Declared before the exchange, which borrows its descriptor. Both are gone at the end of this
    // block, before the child they refer to is moved away.
    CancelFd cancel_fd(cancel);
    Exchange exchange(child, cancel, cancel_fd.fd());
    out = run_exchange(exchange, tool, arguments, handshake_limit, call_limit);
  }
  release_child(std::move(child), kill_grace);
  return out;
}

HostResult<nlohmann::json> host_call_with_timeout(const HostCommand& command, std::string_view tool,
                                                  const nlohmann::json& arguments, const async::CancelToken& cancel,
                                                  const HostCallLimits& limits) {
  return host_channel_call(command, tool, arguments, limits.handshake, limits.call, cancel, limits.kill_grace);
}

}  // namespace tevra::host
