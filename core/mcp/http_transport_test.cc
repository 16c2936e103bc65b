// The streamable-HTTP transport under the real client, against a scripted loopback server that
// answers each tool as JSON, as an event stream, or with a stream that breaks or ends before its
// answer and is resumed; and against refusals (401, 403, 404, 5xx) and a closed port.
#include "core/mcp/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/strings.h"
#include "core/mcp/client.h"
#include "core/mcp/error.h"
#include "core/mcp/test_support.h"
#include "tests/support/loopback_server/loopback_server.h"

namespace tevra::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test_support::within;

// One recorded request. Tests look at these after the fact, so a request the server turned away is
// kept just like one it answered.
struct Seen {
  std::string method;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string rpc_method;                      // for POST
  // The name must be given in lower case, because the keys are. A missing header reads as
  // "(none)", which keeps it apart from one sent with an empty value.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("(none)") : it->second;
  }
};

// Builds one server-sent event; the blank line at the end is what closes it. An empty id leaves
// the id line out, so sse("end-4", "", 20) gives "id: end-4", "retry: 20", "data: " and the blank
// line. The data must be a single line, since a newline in it would break the framing; dump()
// without an indent keeps to that.
std::string sse(const std::string& id, const std::string& data, std::optional<int> retry = std::nullopt) {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  if (retry) out += "retry: " + std::to_string(*retry) + "\n";
  return out + "data: " + data + "\n\n";
}

// The id is echoed as json, so it keeps the type the request used. The braces around the content
// make an array holding one object; with one pair fewer it would be a plain object.
std::string answer(const json& id, const std::string& text) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}}.dump();
}

// A scripted MCP endpoint at /mcp. Tools: "json", "sse", "break" (stream cut before the answer),
// "end" (stream closed before the answer), "noid" (closed with nothing to resume from), "hang"
// (never answers), "status:<n>" (refused with that status, echoing the Authorization it got).
class FakeMcpServer {
 public:
  FakeMcpServer() {
    auto& s = server_.server();
    // Idle kept-alive connections hold the server's stop for this long.
    s.set_keep_alive_timeout(1);
    s.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    s.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
    s.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, "");
      res.status = 200;
    });
    // Started only after the routes are set, so no request can meet a half-configured server. A
    // constructor cannot use ASSERT_TRUE, which returns from the function.
    auto started = server_.start();
    EXPECT_TRUE(started) << started.error();
  }
  // The stop has to be explicit: server_ is declared first and so destroyed last, after the mutex
  // and maps its handlers use.
  ~FakeMcpServer() { stop(); }

  void stop() {
    // Set before the server is stopped, so that the open-ended streams, which poll this flag about
    // every 10 ms, finish instead of keeping their handlers busy.
    stopping_ = true;
    server_.stop();
  }
  std::string url() const { return server_.url("/mcp"); }
  // Hands out a copy made under the lock, since handler threads may append while a test reads.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Keeps the order of arrival. It takes no lock itself: seen() does, and mu_ cannot be locked
  // twice by one thread.
  std::vector<Seen> seen(const std::string& method) {
    std::vector<Seen> out;
    for (auto& s : seen()) {
      if (s.method == method) out.push_back(s);
    }
    return out;
  }
  // Only this bearer token is let in; others get 401.
  void require_token(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  bool hang_released() const { return hang_released_; }

 private:
  void record(const httplib::Request& req, std::string rpc_method) {
    Seen s;
    s.method = req.method;
    // A header that arrives more than once keeps only the last value iterated.
    for (const auto& [k, v] : req.headers) s.headers[base::ascii_lowercase(k)] = v;
    s.rpc_method = std::move(rpc_method);
    // Locked only for the append. Callers must not already hold mu_, which is why the handlers
    // record first and lock later.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    const json msg = json::parse(req.body, nullptr, false);
    const std::string method = msg.value("method", "");
    // Recorded before the token check, so a POST answered with 401 counts too; the renewal test
    // relies on that for its count of one.
    record(req, method);
    {
      std::lock_guard lock(mu_);
      // An empty token_ lets everyone in. Otherwise the whole header value has to match, scheme
      // included.
      if (!token_.empty() && req.get_header_value("Authorization") != "Bearer " + token_) {
        res.status = 401;
        // Repeats the received Authorization value, which gives the transport's masking something
        // to hide in its failure text.
        res.set_content(
            R"({"error":"invalid_token","error_description":"bad )" + req.get_header_value("Authorization") + "\"}",
            "application/json");
        return;
      }
    }
    // A message without an id is a notification and expects no answer, so it is only acknowledged.
    // Past this point the id is known to exist, which indexing the const msg requires.
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    const json id = msg["id"];
    if (method == "initialize") {
      // The session id is given in this response's header alone; the client has to repeat it on
      // whatever it sends afterwards.
      res.set_header("Mcp-Session-Id", "sess-1");
      res.set_content(json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"result",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", json::object()},
                             {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}}}
                          .dump(),
                      "application/json");
      return;
    }
    const std::string tool = msg["params"].value("name", "");
    if (tool.starts_with("status:")) {
      // The prefix "status:" is seven characters long, so "status:404" leaves "404".
      res.status = std::stoi(tool.substr(7));
      res.set_content(
          json{{"jsonrpc", "2.0"},
               {"id", nullptr},
               {"error", {{"code", -32000}, {"message", "refused " + req.get_header_value("Authorization")}}}}
              .dump(),
          "application/json");
      return;
    }
    if (tool == "json") {
      res.set_content(answer(id, "json"), "application/json");
    } else if (tool == "sse") {
      // Three events: one with an id and empty data, a notification without an id, then the
      // answer. The reader has to get past the first two to find it.
      const std::string body = sse("s-1", "") +
                               sse("", json{{"jsonrpc", "2.0"},
                                            {"method", "notifications/message"},
                                            {"params", {{"level", "info"}, {"data", "hi"}}}}
                                           .dump()) +
                               sse("s-2", answer(id, "sse"));
      res.set_content(body, "text/event-stream");
    } else if (tool == "break" || tool == "end" || tool == "noid") {
      // The request id makes the event id unique per call: "break" called with id 3 gives
      // "break-3". The answer is stored under it before the stream starts, so the resuming GET is
      // sure to find it.
      const std::string event_id = tool + "-" + id.dump();
      {
        std::lock_guard lock(mu_);
        resumable_[event_id] = answer(id, tool);
      }
      // "noid" sends neither id nor retry. The others name a 20 ms retry, which spares the tests
      // the default wait of a second.
      const std::string first = tool == "noid" ? sse("", "") : sse(event_id, "", 20);
      const bool cut = tool == "break";
      // The provider runs after this handler has returned, so it holds copies of first and cut
      // rather than references.
      res.set_chunked_content_provider("text/event-stream", [first, cut](std::size_t, httplib::DataSink& sink) {
        sink.write(first.data(), first.size());
        if (cut) return false;  // the connection drops mid-stream
        // Ends the chunked body properly, so the client sees a complete response that merely lacks
        // the answer, unlike the cut case.
        sink.done();
        return true;
      });
    } else if (tool == "hang") {
      // Called repeatedly, with offset being the bytes sent so far, so the first event goes out
      // once. The comment lines that follow carry no event; they are there because a write is how
      // the server notices that the client has gone.
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string first = sse("h-1", "");
          sink.write(first.data(), first.size());
          return true;
        }
        if (stopping_ || !sink.is_writable()) {
          // Also set when the server itself is stopping, so the flag tells of a client letting go
          // only while the server still runs.
          hang_released_ = true;
          return false;
        }
        std::this_thread::sleep_for(10ms);
        const std::string keep = ": keep\n\n";
        if (sink.write(keep.data(), keep.size())) return true;
        hang_released_ = true;
        return false;
      });
    } else {
      res.status = 400;
    }
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    record(req, "");
    std::string body;
    {
      std::lock_guard lock(mu_);
      // A GET without the header looks up the empty string, which is never stored, and gets 405 as
      // an unknown id does. Entries are not erased, so resuming twice from one id yields the same
      // answer.
      auto it = resumable_.find(req.get_header_value("Last-Event-ID"));
      if (it == resumable_.end()) {
        res.status = 405;
        return;
      }
      body = sse("r-1", "", 20) + sse("r-2", it->second);
    }
    // The resumed stream stays open, as a server's stream for the session would.
    res.set_chunked_content_provider("text/event-stream", [this, body](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(body.data(), body.size());
      if (stopping_ || !sink.is_writable()) return false;
      std::this_thread::sleep_for(10ms);
      const std::string keep = ": keep\n\n";
      return sink.write(keep.data(), keep.size());
    });
  }

  testing::LoopbackServer server_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hang_released_{false};
  // Guards seen_, resumable_ and token_, which handler threads and the test thread share. The two
  // flags are atomic so that streaming loops can poll them without it.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::string> resumable_;
  std::string token_;
};

// An authorizer whose tokens are scripted: the first, then (after a renewal) the second.
class ScriptedAuthorizer final : public HttpAuthorizer {
 public:
  ScriptedAuthorizer(std::string first, std::optional<std::string> renewed)
      : current_(std::move(first)), renewed_(std::move(renewed)) {}
  std::optional<std::string> authorization() override {
    std::lock_guard lock(mu_);
    return "Bearer " + current_;
  }
  bool renew_after_unauthorized(const std::string& sent) override {
    std::lock_guard lock(mu_);
    // Counted before the outcome is known, so a refused renewal shows up as well.
    ++renewals;
    // The value passed in is the full header value, "Bearer " included, and has to be the one that
    // was just refused.
    EXPECT_EQ(sent, "Bearer " + current_);
    if (!renewed_) return false;
    current_ = *renewed_;
    return true;
  }
  std::mutex mu_;
  std::string current_;
  std::optional<std::string> renewed_;
  int renewals = 0;
};

// The client owns the transport; the raw pointer is for inspection and must not be used once the
// client is gone.
struct Connected {
  std::shared_ptr<McpClient> client;
  StreamableHttpTransport* transport = nullptr;
};

std::expected<Connected, RequestFailure> connect(const std::string& url, HttpHeaderList headers = {},
                                                 std::shared_ptr<HttpAuthorizer> authorizer = nullptr) {
  HttpTransportOptions options;
  options.url = url;
  options.headers = std::move(headers);
  options.authorizer = std::move(authorizer);
  auto transport = std::make_unique<StreamableHttpTransport>(std::move(options));
  // Taken before the move, which leaves the unique_ptr empty.
  auto* raw = transport.get();
  auto client = McpClient::initialize(std::move(transport), within(10s));
  if (!client) return std::unexpected(client.error());
  return Connected{*client, raw};
}

// Folds a failure into the returned string, so a failed comparison prints its reason. The
// answering tools reply with their own name, so getting the tool's name back shows that the right
// answer arrived.
std::string call_text(McpClient& client, const std::string& tool, std::chrono::milliseconds limit = 10s) {
  auto result = client.call_tool(tool, json::object(), within(limit));
  if (!result) return "failed: " + result.error().message;
  return mcp_content_to_text(result->content);
}

TEST(HttpTransport, HandshakeThenEveryRequestCarriesTheSessionAndVersion) {
  FakeMcpServer server;
  auto c = connect(server.url(), {{"X-Team", "blue"}, {"accept", "text/plain"}});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->transport->session_id(), "sess-1");
  EXPECT_EQ(c->transport->protocol_version(), "2025-06-18");
  EXPECT_EQ(call_text(*c->client, "json"), "json");

  const auto posts = server.seen("POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].rpc_method, "initialize");
  EXPECT_EQ(posts[1].rpc_method, "notifications/initialized");
  EXPECT_EQ(posts[2].rpc_method, "tools/call");
  for (const auto& p : posts) {
    EXPECT_EQ(p.header("accept"), "application/json, text/event-stream");  // ours wins over the configured one
    EXPECT_EQ(p.header("content-type"), "application/json");
    EXPECT_EQ(p.header("x-team"), "blue");
    EXPECT_EQ(p.header("authorization"), "(none)");
  }
  // The initialize request goes out before the server has given anything, so the loop below starts
  // at the second POST.
  EXPECT_EQ(posts[0].header("mcp-session-id"), "(none)");
  EXPECT_EQ(posts[0].header("mcp-protocol-version"), "(none)");
  for (std::size_t i = 1; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i].header("mcp-session-id"), "sess-1");
    EXPECT_EQ(posts[i].header("mcp-protocol-version"), "2025-06-18");
  }
  EXPECT_TRUE(server.seen("GET").empty()) << "no stream of our own is opened";
}

TEST(HttpTransport, AnswersAsJsonOrEventsAndStreamsEndedEarlyAreResumed) {
  FakeMcpServer server;
  auto c = connect(server.url());
  ASSERT_TRUE(c) << c.error().message;
  struct Case {
    std::string tool;
    std::string resumed_from;  // the Last-Event-ID of the GET, empty when none is sent
  };
  // The numbers are request ids: the handshake takes 0, then "json" is 1, "sse" 2, "break" 3 and
  // "end" 4. Reordering or adding cases changes the expected ids.
  const Case cases[] = {{"json", ""}, {"sse", ""}, {"break", "break-3"}, {"end", "end-4"}};
  for (const auto& k : cases) {
    const std::size_t gets_before = server.seen("GET").size();
    EXPECT_EQ(call_text(*c->client, k.tool), k.tool);
    const auto gets = server.seen("GET");
    if (k.resumed_from.empty()) {
      EXPECT_EQ(gets.size(), gets_before) << k.tool;
      continue;
    }
    ASSERT_EQ(gets.size(), gets_before + 1) << k.tool;
    EXPECT_EQ(gets.back().header("last-event-id"), k.resumed_from);
    EXPECT_EQ(gets.back().header("mcp-session-id"), "sess-1");
    EXPECT_EQ(gets.back().header("accept"), "text/event-stream");
  }
  // Calls in parallel, each on its own response.
  std::vector<std::string> got(6);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Each thread writes only its own element and the vector never grows, so no lock is needed.
      // Odd indexes call "sse" and even ones "end", so an answer handed to the wrong kind of call
      // shows.
      threads.emplace_back([&, i] { got[i] = call_text(*c->client, i % 2 ? "sse" : "end"); });
    }
    for (auto& t : threads) t.join();
  }
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? "sse" : "end");
}

TEST(HttpTransport, RefusalsAndLostStreamsFailWithTheirTexts) {
  FakeMcpServer server;
  auto c = connect(server.url());
  ASSERT_TRUE(c) << c.error().message;
  struct Case {
    std::string tool;
    std::string want;  // the start of the failure text
    bool auth;         // is_auth_error_text matches
    bool transport;    // the text carries "transport"
  };
  // No authorizer is set here, so a 401 fails straight away without a renewal.
  const Case cases[] = {
      {"status:401", "HTTP 401 Unauthorized: refused", true, false},
      {"status:403", "HTTP 403 Forbidden: refused", true, false},
      {"status:404", "transport error: HTTP 404 Not Found", false, true},  // a session was sent
      {"status:503", "transport error: HTTP 503 Service Unavailable", false, true},
      {"status:400", "HTTP 400 Bad Request: refused", false, false},
      {"noid", "transport error: event stream ended before the response", false, true},
  };
  for (const auto& k : cases) {
    auto result = c->client->call_tool(k.tool, json::object(), within(10s));
    ASSERT_FALSE(result) << k.tool;
    // Holds for "noid" too, although its POST was accepted with a success status: losing the
    // answer later is reported as the same kind.
    EXPECT_EQ(result.error().kind, RequestFailure::Kind::kSend) << k.tool;
    const std::string& text = result.error().message;
    EXPECT_TRUE(text.starts_with(k.want)) << k.tool << ": " << text;
    EXPECT_EQ(is_auth_error_text(text), k.auth) << text;
    EXPECT_EQ(text.find("transport") != std::string::npos, k.transport) << text;
  }
  // The connection is still good after each of them.
  EXPECT_EQ(call_text(*c->client, "json"), "json");
}

TEST(HttpTransport, NothingListeningIsATransportFailureNamingTheUrl) {
  std::string url;
  {
    FakeMcpServer gone;
    // Copied out while the server lives; its destruction at the end of the block leaves a port
    // that nothing listens on.
    url = gone.url();
  }
  auto c = connect(url);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message.starts_with("transport error: error sending request for url (" + url + ")"))
      << c.error().message;
}

TEST(HttpTransport, UnauthorizedWithATokenIsRenewedOnceAndSentAgain) {
  FakeMcpServer server;
  server.require_token("tok-2");
  auto renewing = std::make_shared<ScriptedAuthorizer>("tok-1", "tok-2");
  auto c = connect(server.url(), {}, renewing);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(renewing->renewals, 1);
  EXPECT_EQ(call_text(*c->client, "json"), "json");
  // Still one: the renewed token is used for later requests, without another 401.
  EXPECT_EQ(renewing->renewals, 1);
  const auto posts = server.seen("POST");
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer tok-1");
  for (std::size_t i = 1; i < posts.size(); ++i) EXPECT_EQ(posts[i].header("authorization"), "Bearer tok-2");

  // A sign-in that cannot be renewed: one try each, and the token never shows in the text even
  // though the server echoes it.
  FakeMcpServer refusing;
  refusing.require_token("other");
  auto stale = std::make_shared<ScriptedAuthorizer>("tok-secret", std::nullopt);
  // The configured Authorization header is there to lose against the authorizer's value, as the
  // recorded request shows below.
  auto failed = connect(refusing.url(), {{"Authorization", "Bearer configured"}}, stale);
  ASSERT_FALSE(failed);
  EXPECT_EQ(stale->renewals, 1);
  // A renewal that returns false must not lead to a second POST.
  EXPECT_EQ(refusing.seen("POST").size(), 1u);
  EXPECT_EQ(refusing.seen("POST")[0].header("authorization"), "Bearer tok-secret");
  EXPECT_TRUE(failed.error().message.starts_with("HTTP 401 Unauthorized")) << failed.error().message;
  EXPECT_EQ(failed.error().message.find("tok-secret"), std::string::npos) << failed.error().message;
  EXPECT_NE(failed.error().message.find("***"), std::string::npos) << failed.error().message;
}

TEST(HttpTransport, CloseEndsTheSessionAndAbandonedCallsLetGo) {
  FakeMcpServer server;
  auto c = connect(server.url());
  ASSERT_TRUE(c) << c.error().message;

  auto hung = c->client->call_tool("hang", json::object(), within(300ms));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, RequestFailure::Kind::kTimedOut);
  // The server notices the closed stream only at a later write, so the flag is polled up to a
  // deadline instead of being checked once.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!server.hang_released() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.hang_released()) << "the abandoned call's stream was not closed";

  const auto start = std::chrono::steady_clock::now();
  c->client->close(1500ms);
  // Looser than the 1500 ms grace to allow for slow machines, yet short enough to catch a close
  // that hangs on a stream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto deletes = server.seen("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("mcp-session-id"), "sess-1");
  EXPECT_FALSE(c->client->call_tool("json", json::object(), within(2s)));
}

TEST(HttpTransport, HeadersAreCheckedBeforeAnyTraffic) {
  struct Case {
    std::map<std::string, std::string> headers;
    std::string want;  // error text, empty for success
  };
  // The map compares names by case, so "X-Key" and "x-key" are two entries, and upper case sorts
  // first. That makes "x-key" with "w" the later one, which is kept.
  const Case cases[] = {
      {{}, ""},
      {{{"X-Key", "v"}, {"x-key", "w"}}, ""},
      {{{"Bad Name", "v"}}, "invalid header name Bad Name: "},
      {{{"X-Ok", "line\nbreak"}}, "invalid header value for X-Ok: "},
  };
  for (const auto& k : cases) {
    auto got = mcp_http_headers(k.headers);
    if (k.want.empty()) {
      EXPECT_TRUE(got) << got.error();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(k.want)) << got.error();
  }
  // Of two names that differ in case only, the later one (map order) is kept.
  auto kept = mcp_http_headers({{"X-Key", "v"}, {"x-key", "w"}});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0], (std::pair<std::string, std::string>{"x-key", "w"}));
}

}  // namespace
}  // namespace tevra::mcp
