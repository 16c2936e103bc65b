/*
 * Receives the browser's return from an OAuth sign-in on a loopback socket and turns it into a
 * code and state, or into the reason why none came. wait_for_callback accepts one connection at a
 * time and passes it to serve, which reads just the request line, answers with a small page and
 * returns a Served value that decides whether the loop goes on. Both wait for input through
 * wait_readable. The overall deadline is computed once and handed down, so stray connections
 * cannot extend it. A caller binds first, since the port is needed for the redirect address, and
 * then moves the listener into the wait.
 */
#include "core/mcp/oauth/callback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/async/cancel_fd.h"
#include "core/base/utf8.h"
#include "core/mcp/oauth/oauth_url.h"

namespace tevra::mcp {

namespace {

constexpr std::size_t kCallbackReadChunk = 1024;
// Tested between reads, after the search for a line end, so a buffer can pass it by up to one
// chunk: 16384 + 1024 = 17408 bytes at most.
constexpr std::size_t kLineLimit = 16384;

constexpr std::string_view kComplete = "Authorization complete. You can close this window and return to the terminal.";
constexpr std::string_view kFailed = "Authorization failed. You can close this window and return to the terminal.";

// Closes the accepted connection on every way out of its scope. Copying is deleted because two
// owners would close the same number twice, and the second close could hit a descriptor opened in
// between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class WaitEnd : std::uint8_t { kReady, kDeadline, kCancelled, kError };

// Waits until `fd` is readable, the deadline passes or the token fires; short slices so a
// manual clock in tests is noticed too.
WaitEnd wait_readable(int fd, const async::CancelFd& wake, const async::CancelToken& cancel, const async::Clock& clock,
                      async::Clock::TimePoint deadline) {
  while (true) {
    // The token is tested before the clock, so a wait that is both cancelled and past its deadline
    // reports the cancellation.
    if (cancel.is_cancelled()) return WaitEnd::kCancelled;
    const auto now = clock.now();
    if (now >= deadline) return WaitEnd::kDeadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // The cast above drops fractions, so one is added: with 0.4 ms left the poll waits 1 ms
    // instead of spinning on 0. With 250 ms left it waits 100 and then reads the clock again.
    // Without a wake descriptor only the socket is polled, and a cancellation is noticed at the
    // end of the slice.
    const int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left + 1, 1, 100)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return WaitEnd::kError;
    }
    if (cancel.is_cancelled()) return WaitEnd::kCancelled;
    // Hang-up and error count as ready, so that the recv or accept that follows meets the
    // condition. Otherwise poll would return at once, over and over, until the deadline.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return WaitEnd::kReady;
  }
}

// MSG_NOSIGNAL turns a peer that has gone into an ordinary error instead of a SIGPIPE that could
// end the process. The connection is non-blocking, so a full send buffer shows as EAGAIN, and each
// such stall waits up to one second for room.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What serving one connection gave.
struct Served {
  // kNothing is the default, so a plain `return {}` in serve means that this connection settled
  // nothing and the wait goes on.
  enum class Kind : std::uint8_t { kNothing, kParams, kServerError, kDeadline, kCancelled } kind = Kind::kNothing;
  CallbackParams params;
  std::string error_text;
};

Served serve(int conn, const async::CancelFd& wake, const async::CancelToken& cancel, const async::Clock& clock,
             async::Clock::TimePoint deadline, std::chrono::milliseconds read_limit) {
  // The earlier of the two limits counts: with 60 s left and a read limit of 5 s the connection
  // gets 5 s, with 2 s left it gets 2 s.
  const auto conn_deadline = std::min(deadline, clock.now() + read_limit);
  std::string buffer;
  buffer.reserve(kCallbackReadChunk);
  std::string line;
  while (true) {
    // The whole buffer is searched after each read, so a CR and LF that arrive in separate reads
    // are still found.
    if (const std::size_t crlf = buffer.find("\r\n"); crlf != std::string::npos) {
      line = buffer.substr(0, crlf);
      break;
    }
    if (buffer.size() > kLineLimit) {
      line = buffer;
      break;
    }
    switch (wait_readable(conn, wake, cancel, clock, conn_deadline)) {
      case WaitEnd::kReady: break;
      case WaitEnd::kCancelled: return {Served::Kind::kCancelled, {}, {}};
      case WaitEnd::kDeadline:
        // The whole wait ran out, or only this silent connection's turn: drop it unanswered.
        if (clock.now() >= deadline) return {Served::Kind::kDeadline, {}, {}};
        return {};
      case WaitEnd::kError: return {};
    }
    char chunk[kCallbackReadChunk];
    const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {};
    }
    if (n == 0) {
      // The client closed its sending side. What has arrived is taken as the request line, so a
      // request without a line end can still succeed.
      line = buffer;
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }

  // The pieces below are views into this string, so it must outlive them.
  const std::string decoded = base::utf8_lossy(line);
  std::vector<std::string_view> pieces;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\r\n\f\v");
    pieces.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // The method is not looked at, so a POST is served like a GET. A line of one word, such as
  // "GET", has no target and becomes "/", which ends in the 404 below.
  const std::string target = pieces.size() >= 2 ? std::string(pieces[1]) : "/";
  // The prefix makes an absolute URL of the target; only its path and query are used. A target
  // such as "[::1" lands in the host part and fails to parse, which gives the 400.
  auto url = oauth::parse_url("http://localhost" + target);
  if (!url) {
    (void)write_all(conn, oauth_callback_response(400, "Bad Request"));
    return {};
  }
  if (url->path != "/callback") {
    (void)write_all(conn, oauth_callback_response(404, "Not Found"));
    return {};
  }
  // A repeated name overwrites the earlier value: code=a&code=b leaves "b". Names not listed here
  // are ignored.
  std::optional<std::string> code, state, error, description, iss;
  for (auto& [name, value] : oauth::form_decode_pairs(url->query.value_or(""))) {
    if (name == "code")
      code = std::move(value);
    else if (name == "state")
      state = std::move(value);
    else if (name == "error")
      error = std::move(value);
    else if (name == "error_description")
      description = std::move(value);
    else if (name == "iss")
      iss = std::move(value);
  }
  // An error takes precedence over a code and state in the same query. With error=access_denied
  // and the description "User denied" the text becomes "access_denied: User denied".
  if (error) {
    if (!write_all(conn, oauth_callback_response(200, kFailed))) return {};
    return {Served::Kind::kServerError, {}, *error + (description ? ": " + *description : "")};
  }
  // Only presence is tested: "code=" with nothing after it counts as a code.
  if (!code || !state) {
    (void)write_all(conn, oauth_callback_response(400, "Missing authorization code"));
    return {};
  }
  // The page goes out before the result is returned. If it cannot be sent, the code is dropped and
  // the wait goes on. The state is passed on as received; it is not compared with anything here.
  if (!write_all(conn, oauth_callback_response(200, kComplete))) return {};
  return {Served::Kind::kParams, CallbackParams{std::move(*code), std::move(*state), std::move(iss)}, {}};
}

}  // namespace

std::string CallbackError::to_string() const {
  switch (kind) {
    case Kind::Io: return "callback io: " + message;
    case Kind::TimedOut: return "timed out waiting for OAuth callback";
    case Kind::Cancelled: return "authorization cancelled";
    case Kind::ServerError: return "authorization server returned error: " + message;
  }
  return message;
}

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

// Without the test for self-assignment, close() would shut the very socket that is about to be
// taken over.
CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

CallbackListener::~CallbackListener() { close(); }

// May be called more than once: the -1 keeps the destructor from closing a number that has since
// been given to another file.
void CallbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<CallbackListener, platform::OsError> oauth_callback_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(platform::last_os_error("cannot open the callback socket"));
  CallbackListener listener;
  // From here the listener owns the socket, so each failure return below closes it. The error is
  // built before the listener is destroyed, so close() cannot disturb the errno it reports.
  listener.fd_ = fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    return std::unexpected(platform::last_os_error("cannot listen on 127.0.0.1:" + std::to_string(port)));
  }
  // With port 0 the kernel picks a free port, and only the bound address tells which one.
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(platform::last_os_error("cannot read the callback address"));
  }
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

std::string oauth_redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/callback"; }

// `message` goes into the page as it stands, without escaping, so pass fixed text and not parts of
// a request. A status other than 404 or 400 gets the reason "OK".
std::string oauth_callback_response(int status, std::string_view message) {
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ostrel Pavix MCP</title></head>"
      "<body style=\"font-family:system-ui;padding:2rem\"><p>" +
      std::string(message) + "</p></body></html>";
  const std::string reason = status == 404 ? "Not Found" : status == 400 ? "Bad Request" : "OK";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::expected<CallbackParams, CallbackError> wait_for_callback(CallbackListener listener,
                                                               std::chrono::milliseconds timeout,
                                                               const async::CancelToken& cancel,
                                                               const CallbackWaitOptions& options) {
  const async::Clock& clock = *options.clock;
  const auto deadline = clock.now() + timeout;
  async::CancelFd wake(cancel);
  while (true) {
    switch (wait_readable(listener.fd(), wake, cancel, clock, deadline)) {
      case WaitEnd::kReady: break;
      case WaitEnd::kDeadline: return std::unexpected(CallbackError{CallbackError::Kind::TimedOut, {}});
      case WaitEnd::kCancelled: return std::unexpected(CallbackError{CallbackError::Kind::Cancelled, {}});
      case WaitEnd::kError:
        return std::unexpected(CallbackError{CallbackError::Kind::Io, platform::last_os_error("poll").to_string()});
    }
    // Non-blocking, so that a recv after a false readiness returns EAGAIN and serve goes back to
    // its timed wait instead of hanging.
    const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return std::unexpected(CallbackError{CallbackError::Kind::Io, platform::last_os_error("accept").to_string()});
    }
    // Closes the connection at the end of each pass, also on `continue`; the client reads the
    // reply up to that close.
    Fd guard(conn);
    Served served = serve(conn, wake, cancel, clock, deadline, options.connection_read_limit);
    switch (served.kind) {
      case Served::Kind::kNothing: continue;
      case Served::Kind::kParams: return std::move(served.params);
      case Served::Kind::kServerError:
        return std::unexpected(CallbackError{CallbackError::Kind::ServerError, std::move(served.error_text)});
      case Served::Kind::kDeadline: return std::unexpected(CallbackError{CallbackError::Kind::TimedOut, {}});
      case Served::Kind::kCancelled: return std::unexpected(CallbackError{CallbackError::Kind::Cancelled, {}});
    }
  }
}

}  // namespace tevra::mcp
