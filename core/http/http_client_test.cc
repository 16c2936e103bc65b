/*
 * Runs an HTTP client against servers on the loopback interface and checks what comes back:
 * status, headers and body, or the kind of error. Plain exchanges use Client::send, which returns
 * the whole response; streaming ones use Client::start, whose transfer yields the head first and
 * then the body through next_chunk. LoopbackServer answers through httplib handlers registered
 * before start(), while RawServer sends fixed bytes and so can stall, stop short or stay silent.
 * Failures are values in std::expected, so has_value() is asserted before a result is read.
 */
#include "core/http/http_client.h"
#include "core/http/raw_test_server.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/loopback_server/test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

namespace tevra::http {
namespace {

using namespace std::chrono_literals;

using tevra::testing::LoopbackServer;

// Reports every variable as unset, so proxy settings in the environment of whoever runs the tests
// cannot send the loopback requests elsewhere.
ClientOptions no_env_options() {
  ClientOptions o;
  o.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

using testing::RawServer;

TEST(HttpClient, SendsUserAgentHeadersAndBodyAndReadsResponse) {
  LoopbackServer s;
  s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Agent", req.get_header_value("User-Agent"));
    res.set_header("X-Ct", req.get_header_value("Content-Type"));
    // The byte 0xff can occur nowhere in valid UTF-8, so it separates the two views of the body
    // checked below: body keeps it raw, while text() turns it into U+FFFD, the bytes EF BF BD. The
    // length counts raw bytes: 7 for {"a":1} plus this one gives 8.
    res.set_content(req.body + "\xff", "text/plain");
  });
  ASSERT_TRUE(s.start());
  Client client(no_env_options());
  struct Case {
    std::optional<std::string> agent;
    std::string want;
  };
  // Without a header of its own the request carries the client's default agent. The second case
  // sets it under a lower-case name, which must replace the default.
  for (const Case& c : {Case{std::nullopt, "pavix/0.7.63"}, Case{"own/1", "own/1"}}) {
    Request req("POST", s.url("/echo"));
    if (c.agent) req.header("user-agent", *c.agent);
    req.json(nlohmann::json{{"a", 1}});
    auto res = client.send(std::move(req), async::CancelToken());
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("x-agent"), c.want);
    EXPECT_EQ(res->header("X-CT"), "application/json");
    EXPECT_EQ(res->body, "{\"a\":1}\xff");
    EXPECT_EQ(res->text(), "{\"a\":1}\xEF\xBF\xBD");
    EXPECT_EQ(res->content_length(), 8u);
  }
}

TEST(HttpClient, BuildErrorsSurfaceWhenSent) {
  Client client(no_env_options());
  struct Case {
    std::function<Request()> make;
  };
  // A line break inside a value, a space inside a name and a scheme other than HTTP. None of these
  // calls reports anything while the request is built; the error waits until send, as
  // kInvalidRequest and not as a failure to connect.
  const Case cases[] = {
      {[] { return std::move(Request("GET", "http://127.0.0.1:1/").header("x-a", "line\r\nbreak")); }},
      {[] { return std::move(Request("GET", "http://127.0.0.1:1/").header("bad name", "v")); }},
      {[] { return Request("GET", "ftp://127.0.0.1/"); }},
  };
  for (const auto& c : cases) {
    auto res = client.send(c.make(), async::CancelToken());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, HttpError::Kind::kInvalidRequest) << res.error().message;
  }
}

// The HTTP library is opened by the first transfer: a missing one fails each request with an
// error that names it, on the plain and the streaming road alike, and nothing earlier.
TEST(HttpClient, AMissingHttpLibraryFailsEachRequestNamingIt) {
  ClientOptions options = no_env_options();
  options.library = "libpavix-absent-curl.so.4";
  Client client(options);
  // The second round shows that a failed load leaves the client giving the same answer, not a
  // different error or a crash.
  for (int round = 0; round < 2; ++round) {
    auto res = client.send(Request("GET", "http://127.0.0.1:1/"), async::CancelToken());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, HttpError::Kind::kOther);
    EXPECT_NE(res.error().message.find("libpavix-absent-curl.so.4"), std::string::npos) << res.error().message;
  }
  // start still hands back a transfer here, so a streaming caller learns of the failure from
  // head().
  auto transfer = client.start(Request("POST", "http://127.0.0.1:1/"));
  auto head = transfer->head(nullptr, async::CancelToken());
  ASSERT_FALSE(head.has_value());
  EXPECT_NE(head.error().message.find("libpavix-absent-curl.so.4"), std::string::npos) << head.error().message;
}

TEST(HttpClient, ConnectionRefusedIsAConnectError) {
  Client client(no_env_options());
  // A port nobody listens on: take one, then let it go.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to pick a free one; getsockname then writes the chosen port
  // back into addr for the URL below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The query value must not reach the error message, which may end up in logs. The message keeps
  // the parameter's name and masks its value, as in ak=***.
  auto res = client.send(Request("GET", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/?ak=SECRET"),
                         async::CancelToken());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpError::Kind::kConnect);
  EXPECT_EQ(res.error().message.find("SECRET"), std::string::npos) << res.error().message;
  EXPECT_NE(res.error().message.find("ak=***"), std::string::npos) << res.error().message;
}

TEST(HttpClient, FollowsAtMostTenRedirectsToHttpOnly) {
  LoopbackServer s;
  // /hop/n redirects to /hop/n-1 and /hop/0 answers, so the number in the path is the count of
  // redirects needed: 10 still arrives, 11 goes one over the limit.
  s.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  // A redirect that leaves HTTP must end in an error, or a server's reply could make the client
  // read a local file.
  s.server().Get("/to-file",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  ASSERT_TRUE(s.start());
  Client client(no_env_options());
  auto ten = client.send(Request("GET", s.url("/hop/10")), async::CancelToken());
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = client.send(Request("GET", s.url("/hop/11")), async::CancelToken());
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::kRedirect);
  auto file = client.send(Request("GET", s.url("/to-file")), async::CancelToken());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, HttpError::Kind::kRedirect) << file.error().message;
}

TEST(HttpClient, UsesProxyFromEitherCase) {
  struct Case {
    std::string var;
  };
  for (const Case& c : {Case{"HTTP_PROXY"}, Case{"http_proxy"}, Case{"ALL_PROXY"}}) {
    RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy", false);
    ClientOptions o;
    const std::string proxy_url = proxy.url();
    // Just one variable is set per round, and the comparison is exact in case. The lambda holds
    // references to c and proxy_url, which both outlive the client declared after them.
    o.getenv = [&](std::string_view name) -> std::optional<std::string> {
      if (name == c.var) return proxy_url;
      return std::nullopt;
    };
    Client client(o);
    // Names under .invalid never resolve, so this request can succeed only by way of the proxy.
    auto res = client.send(Request("GET", "http://upstream.invalid/path"), async::CancelToken());
    ASSERT_TRUE(res.has_value()) << c.var << ": " << res.error().message;
    EXPECT_EQ(res->body, "via proxy");
    // A client talking to a proxy puts the full URL in the request line, where a direct request
    // would have just /path.
    EXPECT_TRUE(proxy.request().starts_with("GET http://upstream.invalid/path HTTP/1.1")) << proxy.request();
  }
  // The returned lambda keeps its own copy of the map, since the temporary passed in is gone by
  // the time a lookup could come later.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view name) -> std::optional<std::string> {
      auto it = m.find(std::string(name));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  // The URL's scheme picks the variable: HTTPS_PROXY wins for https although HTTP_PROXY is set
  // too. Next, the lower-case spelling goes before the upper-case one, and last, an http URL
  // ignores HTTPS_PROXY.
  EXPECT_EQ(proxy_for_url("https://x/", env({{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://q:1"}})),
            "http://p:1");
  EXPECT_EQ(proxy_for_url("https://x/", env({{"https_proxy", "http://l:1"}, {"HTTPS_PROXY", "http://u:1"}})),
            "http://l:1");
  EXPECT_EQ(proxy_for_url("http://x/", env({{"HTTPS_PROXY", "http://p:1"}})), std::nullopt);
}

TEST(HttpClient, CancelAbortsAStalledStreamAndClosesTheConnection) {
  // With no Content-Length the body lasts until the connection closes, so after the first event
  // the client can only wait.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n", true);
  Client client(no_env_options());
  auto transfer = client.start(Request("POST", server.url("/v1/messages")).body("{}"));
  async::CancelToken cancel;
  auto head = transfer->head(nullptr, cancel);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200);
  auto first = transfer->next_chunk(nullptr, &cancel);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "data: one\n\n");
  // The pause gives the main thread time to block in next_chunk, so that the cancel wakes a
  // waiting reader and is not merely seen on entry.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto stalled = transfer->next_chunk(nullptr, &cancel);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, BodyEnd::Kind::kCancelled);
  transfer.reset();  // dropping the transfer aborts it at once, though no byte is flowing
  EXPECT_TRUE(server.wait_closed());
}

TEST(HttpClient, DroppingATransferBeforeTheHeadClosesTheConnection) {
  RawServer server("", true);
  Client client(no_env_options());
  auto transfer = client.start(Request("GET", server.url()));
  async::CancelToken cancel;
  async::ManualClock clock;
  // The clock moves on by itself, so the 120 s limit on the head passes without the test waiting
  // that long.
  clock.set_auto_advance(true);
  const async::Deadline deadline = clock.after(120s);
  auto head = transfer->head(&deadline, cancel);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, HttpError::Kind::kHeadTimeout);
  // The server got the request before the drop.
  for (int i = 0; i < 400 && server.request().empty(); ++i) std::this_thread::sleep_for(5ms);
  // The wait above ends after 400 naps of 5 ms, about two seconds, so the drop happens even if no
  // request was seen.
  transfer.reset();
  EXPECT_TRUE(server.wait_closed());
}

// A request that runs past its own overall deadline says so, whether it had no answer yet or
// was in the middle of the body.
TEST(HttpClient, ARequestPastItsOwnDeadlineSaysSo) {
  Client client(no_env_options());
  async::CancelToken cancel;
  {
    RawServer silent("", true);
    // The limit belongs to the request; head gets no deadline from its caller. That is why the
    // error is kDeadline here, and not the kHeadTimeout that a caller's deadline gives.
    auto transfer = client.start(Request("GET", silent.url()).timeout(300ms));
    auto head = transfer->head(nullptr, cancel);
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().kind, HttpError::Kind::kDeadline) << head.error().message;
  }
  // Promises 100 bytes and sends 4, so the head and the first part of the body arrive before the
  // time runs out.
  RawServer halfway("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", true);
  auto transfer = client.start(Request("GET", halfway.url()).timeout(300ms));
  auto head = transfer->head(nullptr, cancel);
  ASSERT_TRUE(head.has_value()) << head.error().message;
  std::string body;
  // Declared outside the loop because the value that ends it is the error examined afterwards. The
  // deadline flag on that error tells a timeout from other transport failures of kind kError.
  std::expected<std::string, BodyEnd> chunk;
  while ((chunk = transfer->next_chunk(nullptr, &cancel))) body += *chunk;
  EXPECT_EQ(body, "half");
  EXPECT_EQ(chunk.error().kind, BodyEnd::Kind::kError);
  EXPECT_TRUE(chunk.error().deadline) << chunk.error().message;
}

TEST(HttpClient, LargeBodyArrivesWholeThroughASmallQueue) {
  std::string big;  // before the server, which joins its threads before `big` goes
  // A repeating alphabet makes lost or swapped pieces show up in the comparison, which a run of
  // one letter would hide unless the length changed.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + i % 26);
  LoopbackServer s;
  s.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  ASSERT_TRUE(s.start());
  ClientOptions o = no_env_options();
  // Forces the long body through a narrow queue, so a transfer that drops data when the queue is
  // full would fail the comparison.
  o.body_queue = 1;
  Client client(o);
  auto res = client.send(Request("GET", s.url("/big")), async::CancelToken());
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, big);
}

TEST(HttpClient, SharedClientIsBuiltOnce) {
  Client* a = nullptr;
  Client* b = nullptr;
  // Two threads race for the first call. The joins come before the pointers are read, which makes
  // reading them free of a data race.
  std::thread t1([&] { a = &shared_http_client(); });
  std::thread t2([&] { b = &shared_http_client(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->options().user_agent, "pavix/0.7.63");
}

using tevra::testing::TestPki;

TEST(HttpClient, HttpsTrustsTheAddedAuthorityOnly) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  LoopbackServer s(
      std::make_unique<httplib::SSLServer>((pki.dir / "server.pem").c_str(), (pki.dir / "server.key").c_str()));
  // False when the certificate or key could not be loaded, which would otherwise look like a
  // client failure further down.
  ASSERT_TRUE(s.server().is_valid());
  s.server().Get("/hello",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  ASSERT_TRUE(s.start());

  ClientOptions trusting = no_env_options();
  trusting.extra_ca_pem = pki.ca_pem;
  auto ok = Client(trusting).send(Request("GET", s.url("/hello", "https")), async::CancelToken());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->body, "secure");

  // Same server and same URL, but without the added authority: the certificate must be refused,
  // which shows that the success above came from extra_ca_pem and not from skipped checks.
  auto refused = Client(no_env_options()).send(Request("GET", s.url("/hello", "https")), async::CancelToken());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::kTls) << refused.error().message;
}

}  // namespace
}  // namespace tevra::http
