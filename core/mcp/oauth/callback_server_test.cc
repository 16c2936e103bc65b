/*
 * Runs the callback listener over real loopback sockets, with wait_for_callback on a thread of its
 * own. start_wait binds a free port and starts the wait, exchange plays the browser, and finish
 * collects the result. The copy of the cancel token held by the thread shares its state with the
 * one in Waiting, which is how a test, or finish itself, stops a wait. A request that should not
 * end the wait is followed by a valid callback that does.
 */
#include "core/mcp/oauth/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tevra::mcp {
namespace {

using Result = std::expected<CallbackParams, CallbackError>;

// Returns -1 when the connection is refused, which one test uses to show that the listener is
// closed.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each recv to ten seconds, so a server that neither answers nor closes fails the test
  // instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends `bytes` (closing our side when asked) and reads the reply until the server closes.
std::string exchange(std::uint16_t port, const std::string& bytes, bool half_close = false) {
  const int fd = connect_to(port);
  // This text holds no blank line, so the table test stops at its search for one and prints it.
  if (fd < 0) return "connect failed";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Closes only the sending side: the server sees the end of the input, while the reply can still
  // be read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// A future from std::async blocks in its destructor until the task ends, so a test that leaves
// early still waits for its thread.
struct Waiting {
  std::uint16_t port = 0;
  async::CancelToken cancel;
  std::future<Result> result;
};

// The socket already listens before the thread starts, so a client may connect at once and stays
// queued until the accept.
Waiting start_wait(std::chrono::milliseconds timeout, CallbackWaitOptions options = {}) {
  auto listener = oauth_callback_bind(0);
  EXPECT_TRUE(listener);
  Waiting w;
  w.port = listener->port();
  // The listener can only be moved, hence the init capture, and `mutable` lets the body move it on
  // into the call.
  w.result = std::async(std::launch::async, [l = std::move(*listener), timeout, cancel = w.cancel, options]() mutable {
    return wait_for_callback(std::move(l), timeout, cancel, options);
  });
  return w;
}

// After 20 seconds the failure is recorded and the wait cancelled, so that get() returns even when
// the time-out under test is far longer. get() empties the future, so call this once per wait.
Result finish(Waiting& w) {
  if (w.result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the callback wait did not end";
    w.cancel.cancel();
  }
  return w.result.get();
}

// Spelled out again here, so a change to the wording of the pages shows up as a failure.
const std::string kComplete = "Authorization complete. You can close this window and return to the terminal.";
const std::string kFailed = "Authorization failed. You can close this window and return to the terminal.";

TEST(CallbackServer, RequestTable) {
  struct Case {
    std::string name;
    std::string request;
    // Needed for the row without a line end: with the sending side left open, the server would
    // wait out its read limit and drop the connection unanswered.
    bool half_close;
    int status;
    std::string message;
    // Once the wait is over: "code|state" for success, the error text otherwise; "" when the
    // wait goes on (a valid callback then ends it).
    std::string outcome;
  };
  // 6 + 20000 = 20006 bytes with no line end, which is over the limit of 16384. The part that was
  // read still parses as a path beginning "/xaaa", hence the 404 in its row.
  const std::string big = "GET /x" + std::string(20000, 'a');
  const Case cases[] = {
      {"code and state", "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", false, 200, kComplete,
       "abc|xyz"},
      {"code only", "GET /callback?code=abc HTTP/1.1\r\n\r\n", false, 400, "Missing authorization code", ""},
      {"state only", "GET /callback?state=s HTTP/1.1\r\n\r\n", false, 400, "Missing authorization code", ""},
      {"error with description",
       "GET /callback?error=access_denied&error_description=User%20denied&code=X&state=Y HTTP/1.1\r\n\r\n", false, 200,
       kFailed, "authorization server returned error: access_denied: User denied"},
      {"error plus-encoded", "GET /callback?error=access_denied&error_description=User+denied HTTP/1.1\r\n\r\n", false,
       200, kFailed, "authorization server returned error: access_denied: User denied"},
      {"error alone", "GET /callback?error=access_denied&state=xyz HTTP/1.1\r\n\r\n", false, 200, kFailed,
       "authorization server returned error: access_denied"},
      {"site icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", false, 404, "Not Found", ""},
      {"trailing slash", "GET /callback/?code=a&state=b HTTP/1.1\r\n\r\n", false, 404, "Not Found", ""},
      {"other case", "GET /Callback?code=a&state=b HTTP/1.1\r\n\r\n", false, 404, "Not Found", ""},
      {"method only", "GET\r\n\r\n", false, 404, "Not Found", ""},
      {"target that is no URL", "GET [::1 HTTP/1.1\r\n\r\n", false, 400, "Bad Request", ""},
      {"repeated code", "GET /callback?code=a&code=b&state=s HTTP/1.1\r\n\r\n", false, 200, kComplete, "b|s"},
      {"encoded values", "GET /callback?code=a%2Bb&state=a+b HTTP/1.1\r\n\r\n", false, 200, kComplete, "a+b|a b"},
      {"empty code counts", "GET /callback?code=&state=s HTTP/1.1\r\n\r\n", false, 200, kComplete, "|s"},
      {"POST with a body", "POST /callback?code=p&state=q HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, 200,
       kComplete, "p|q"},
      {"closed before the line end", "GET /callback?code=c&state=s", true, 200, kComplete, "c|s"},
      {"over 16384 bytes without a line end", big, false, 404, "Not Found", ""},
  };
  for (const auto& c : cases) {
    Waiting w = start_wait(std::chrono::seconds(20));
    const std::string reply = exchange(w.port, c.request, c.half_close);
    const std::size_t split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << c.name << ": " << reply;
    const std::string body = reply.substr(split + 4);
    EXPECT_EQ(reply.substr(0, split + 4), oauth_callback_response(c.status, c.message).substr(0, split + 4)) << c.name;
    EXPECT_EQ(reply, oauth_callback_response(c.status, c.message)) << c.name;
    // Both sides of the comparison above come from the same function; this one measures the body
    // that really arrived.
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << c.name;
    // Shows that the wait outlived the rejected request: the same listener must still accept this
    // callback, whose "later|s2" is then expected.
    if (c.outcome.empty()) (void)exchange(w.port, "GET /callback?code=later&state=s2 HTTP/1.1\r\n\r\n");
    Result r = finish(w);
    const std::string expected = c.outcome.empty() ? "later|s2" : c.outcome;
    EXPECT_EQ(r ? r->code + "|" + r->state : r.error().to_string(), expected) << c.name;
  }
}

// Compared with literal text, unlike the table. The length is 157 bytes of fixed page plus the 9
// of "Not Found", 166 in all.
TEST(CallbackServer, ThePageIsFixed) {
  EXPECT_EQ(
      oauth_callback_response(404, "Not Found"),
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 166\r\n"
      "Connection: close\r\n\r\n<!doctype html><html><head><meta charset=\"utf-8\"><title>Ostrel Pavix MCP</title>"
      "</head><body style=\"font-family:system-ui;padding:2rem\"><p>Not Found</p></body></html>");
  EXPECT_EQ(oauth_redirect_uri(53682), "http://localhost:53682/callback");
}

TEST(CallbackServer, TheIssuerIsHandedOn) {
  Waiting w = start_wait(std::chrono::seconds(20));
  (void)exchange(w.port, "GET /callback?code=c&state=s&iss=https%3A%2F%2Fas.example HTTP/1.1\r\n\r\n");
  Result r = finish(w);
  ASSERT_TRUE(r);
  // The value was sent percent-encoded, %3A for the colon and %2F for each slash, and must come
  // back decoded.
  EXPECT_EQ(r->iss, "https://as.example");
}

TEST(CallbackServer, ASilentConnectionIsDroppedAndTheNextServed) {
  // The short read limit of 300 ms drops the silent client long before the 60 s run out. That
  // client connects first, so the valid request stays queued behind it until then.
  Waiting w = start_wait(std::chrono::seconds(60), CallbackWaitOptions{std::chrono::milliseconds(300)});
  const int silent = connect_to(w.port);
  ASSERT_GE(silent, 0);
  const std::string reply = exchange(w.port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
  EXPECT_NE(reply.find(kComplete), std::string::npos);
  Result r = finish(w);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->code, "c");
  char byte;
  // A recv of 0 is an orderly close with nothing sent before it.
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent client is dropped without a reply";
  ::close(silent);
}

TEST(CallbackServer, ASilentConnectionDoesNotOutlastTheTimeout) {
  // One second is less than the default read limit of 5 s, so the silent connection is cut off by
  // the overall deadline and the result is a time-out, not another round of accepting.
  Waiting w = start_wait(std::chrono::seconds(1));
  const int silent = connect_to(w.port);
  Result r = finish(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "timed out waiting for OAuth callback");
  ::close(silent);
  EXPECT_LT(connect_to(w.port), 0) << "the listener is closed when the wait ends";
}

TEST(CallbackServer, CancellationWakesTheWaitAtOnce) {
  // The first pass cancels while the wait is for a connection, the second while a connected client
  // is being read.
  for (bool with_silent_client : {false, true}) {
    // With 300 seconds on the clock, only the cancellation can end the wait within the 20 that
    // finish allows.
    Waiting w = start_wait(std::chrono::seconds(300));
    const int silent = with_silent_client ? connect_to(w.port) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.cancel.cancel();
    Result r = finish(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "authorization cancelled");
    if (silent >= 0) ::close(silent);
  }
  // A token that fired before the call must end the wait as well. This runs on the test's own
  // thread, with no finish to bound it.
  auto listener = oauth_callback_bind(0);
  ASSERT_TRUE(listener);
  async::CancelToken already;
  already.cancel();
  Result r = wait_for_callback(std::move(*listener), std::chrono::seconds(300), already);
  EXPECT_EQ(r.error().to_string(), "authorization cancelled");
}

TEST(CallbackServer, ATakenPortFailsToBind) {
  auto first = oauth_callback_bind(0);
  ASSERT_TRUE(first);
  // `first` is still alive and holds the port, so the second bind must fail.
  auto second = oauth_callback_bind(first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EADDRINUSE);
}

}  // namespace
}  // namespace tevra::mcp
