// The manager with servers over streamable HTTP: server-everything listening on a loopback port
// (parallel calls, a restart that loses the session), the connect step's texts, and a signed-in
// server whose calls start to be refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/mcp/manager.h"
#include "core/mcp/test_support.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/everything_http.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

using test_support::row_of;
using test_support::within;

// Trust `Always` gives the entry its own connect window: mcp_connect_timeout takes the larger of
// `timeout_ms` and 3000 for it, so 30000 ms here, where an `Ask` server would get 3000 in a
// session start.
McpServerConfig http_entry(const std::string& url) {
  McpServerConfig s;
  s.transport = McpTransportKind::Http;
  s.url = url;
  s.trust = McpTrust::Always;
  s.timeout_ms = 30000;
  return s;
}

// Both time-out options stay false, so this is a session start. It returns only after waiting for
// the servers, which lets the tests read a status row straight away without polling.
std::shared_ptr<McpManager> start_manager(const McpConfig& config, const TempDir& home) {
  McpStartOptions options;
  options.home = home.path();
  return mcp_manager_start(config, options);
}

TEST(McpHttpManager, EverythingOverHttpServesParallelCallsAndANewSessionAfterARestart) {
  auto peer = testing::test_peer(testing::kServerEverything);
  ASSERT_TRUE(peer) << peer.error();
  testing::EverythingHttpServer server(*peer);
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  TempDir home("mcp-http-everything");
  McpConfig config;
  config.servers["everything"] = http_entry(server.url());
  auto manager = start_manager(config, home);
  auto row = row_of(*manager, "everything");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->status, "ready") << row->detail.value_or("");
  EXPECT_EQ(row->tool_count, 13u);
  EXPECT_EQ(row->log_path, std::nullopt);

  // Sized before the threads start and never resized while they run: each thread writes only its
  // own element, so the vector needs no lock.
  std::vector<std::string> got(8);
  {
    std::vector<std::thread> calls;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run; `got`
      // and `manager` outlive the joins and can be taken by reference.
      calls.emplace_back([&, i] {
        auto r = mcp_call_tool(*manager, "everything", "echo", json{{"message", std::to_string(i)}}, within(30s));
        // A failed call leaves its error text in the slot, so the comparison below prints the
        // reason.
        got[i] = r ? mcp_content_to_text(r->content) : r.error().to_string();
      });
    }
    // Joining comes before `got` is read, and before the vector goes away: destroying a
    // std::thread that is still joinable ends the process.
    for (auto& c : calls) c.join();
  }
  // Slot 3 must hold "Echo: 3": an answer handed to the wrong one of the parallel callers would
  // show up here, which a mere success check would miss.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "Echo: " + std::to_string(i));

  // The restarted server knows nothing of our session: that call fails as a broken connection,
  // and the next one connects again.
  server.stop();
  // The handle's transport is fixed at the first start, so the reconnect below works only if the
  // server comes back at the URL already given to the config.
  started = server.start();
  ASSERT_TRUE(started) << started.error();
  auto lost = mcp_call_tool(*manager, "everything", "echo", json{{"message", "lost"}}, within(30s));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, McpError::Kind::Crashed) << lost.error().to_string();
  EXPECT_NE(lost.error().to_string().find("transport"), std::string::npos) << lost.error().to_string();
  // Retryable means the crash is not yet fatal: the next call may make one automatic attempt to
  // connect. Had that attempt failed too, there would be no further one.
  EXPECT_EQ(row_of(*manager, "everything")->status, "crashed-retryable");
  auto again = mcp_call_tool(*manager, "everything", "echo", json{{"message", "again"}}, within(30s));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(mcp_content_to_text(again->content), "Echo: again");
  EXPECT_EQ(row_of(*manager, "everything")->status, "ready");

  // The shutdown is meant to take about 2 seconds; the 5 s limit leaves room for a slow machine.
  // The peer is stopped only afterwards, so the connections are closed while it still listens.
  const auto start = std::chrono::steady_clock::now();
  mcp_manager_shutdown(*manager);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  server.stop();
}

// A small MCP endpoint: initialize, tools/list with one tool, and tools/call answered until
// `refuse_calls` is set, then refused with 401.
class GreetServer {
 public:
  // The route is registered before the server starts, and the start happens here, so url() and
  // port() can be used as soon as the object exists. A failed start is reported with EXPECT
  // because ASSERT returns from its function and cannot be used in a constructor.
  explicit GreetServer(bool refuse_everything = false) : refuse_everything_(refuse_everything) {
    // In seconds: an idle kept-alive connection gives its worker thread back after 1 s.
    server_.server().set_keep_alive_timeout(1);
    server_.server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      const json msg = json::parse(req.body, nullptr, false);
      const std::string method = msg.value("method", "");
      // Checked before anything else, so `refuse_everything_` already refuses `initialize`, while
      // `refuse_calls` lets a server connect and list its tools and refuses only the calls.
      if (refuse_everything_ || (method == "tools/call" && refuse_calls)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        return;
      }
      // A JSON-RPC message without an id is a notification and gets no result, just 202 with an
      // empty body.
      if (!msg.contains("id")) {
        res.status = 202;
        return;
      }
      // Stays an empty object for a request with any other method, which is then still answered as
      // a success.
      json result = json::object();
      if (method == "initialize") {
        result = {{"protocolVersion", "2025-11-25"},
                  {"capabilities", json::object()},
                  {"serverInfo", {{"name", "g"}, {"version", "1"}}}};
      } else if (method == "tools/list") {
        // The extra brace level makes `tools` an array holding one object; with one level fewer it
        // would be the tool object itself.
        result = {{"tools", {{{"name", "greet"}, {"inputSchema", {{"type", "object"}}}}}}};
      } else if (method == "tools/call") {
        result = {{"content", {{{"type", "text"}, {"text", "Hello!"}}}}};
      }
      // The request's id is sent back unchanged, since the client matches an answer to its request
      // by it.
      res.set_content(json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump(), "application/json");
    });
    auto started = server_.start();
    EXPECT_TRUE(started) << started.error();
  }
  std::string url() const { return server_.url("/mcp"); }
  int port() const { return server_.port(); }
  // Atomic because the test thread sets it while the server's threads read it.
  std::atomic<bool> refuse_calls{false};

 private:
  bool refuse_everything_;
  // Declared last, so it is destroyed first, while the flags its handler reads through `this`
  // still exist.
  testing::LoopbackServer server_;
};

// `signin` and `plain401` use the same refusing endpoint and differ only in `oauth`: the same 401
// gives needs-auth with it and failed without it.
TEST(McpHttpManager, TheConnectStepNamesWhatFailed) {
  GreetServer refusing(true);
  const int closed_port = testing::free_loopback_port();
  TempDir home("mcp-http-connect");
  McpConfig config;
  config.servers["badheader"] = http_entry("http://127.0.0.1:1/mcp");
  config.servers["badheader"].headers = {{"Bad Name", "x"}};
  // The path and query are there to show that the message leaves them out: the expected text names
  // only scheme, host and port.
  config.servers["nobody"] = http_entry("http://127.0.0.1:" + std::to_string(closed_port) + "/deep/path?q=1");
  config.servers["signin"] = http_entry(refusing.url());
  config.servers["signin"].oauth = McpOAuthConfig{};
  config.servers["plain401"] = http_entry(refusing.url());
  auto manager = start_manager(config, home);

  struct Case {
    std::string server;
    std::string status;
    std::string detail_start;
  };
  const std::string refusing_label = "http://127.0.0.1:" + std::to_string(refusing.port());
  const Case cases[] = {
      {"badheader", "failed", "config: invalid header name Bad Name: "},
      {"nobody", "failed",
       "server http://127.0.0.1:" + std::to_string(closed_port) + " initialize failed: transport error: "},
      {"signin", "needs-auth", "server " + refusing_label + " initialize failed: HTTP 401 Unauthorized"},
      {"plain401", "failed", "server " + refusing_label + " initialize failed: HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    auto row = row_of(*manager, c.server);
    ASSERT_TRUE(row) << c.server;
    EXPECT_EQ(row->status, c.status) << c.server;
    // Only the start is compared, because the rest of some messages comes from the lower layers
    // and may vary.
    EXPECT_TRUE(row->detail.value_or("").starts_with(c.detail_start)) << c.server << ": " << row->detail.value_or("");
  }
  mcp_manager_shutdown(*manager);
}

TEST(McpHttpManager, ACallStillRefusedAfterRenewalMarksASignedInServerNeedsAuth) {
  GreetServer server;
  TempDir home("mcp-http-lapsed");
  McpConfig config;
  config.servers["docs"] = http_entry(server.url());
  config.servers["docs"].oauth = McpOAuthConfig{};
  config.servers["open"] = http_entry(server.url());
  auto manager = start_manager(config, home);
  for (const char* name : {"docs", "open"}) {
    ASSERT_EQ(row_of(*manager, name)->status, "ready") << name << ": " << row_of(*manager, name)->detail.value_or("");
    auto ok = mcp_call_tool(*manager, name, "greet", json::object(), within(10s));
    ASSERT_TRUE(ok) << ok.error().to_string();
  }

  // Set only after both servers have connected and answered a call, so what follows is a lapse
  // during use and not a failed connect.
  server.refuse_calls = true;
  auto lapsed = mcp_call_tool(*manager, "docs", "greet", json::object(), within(10s));
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error().kind, McpError::Kind::NeedsAuth);
  EXPECT_EQ(lapsed.error().to_string(),
            "server docs needs authentication: transport: call_tool greet: HTTP 401 Unauthorized");
  EXPECT_EQ(row_of(*manager, "docs")->status, "needs-auth");
  // A needs-auth server is not connected again by a call, unlike a crashed-retryable one, so the
  // second call reports the same kind.
  auto later = mcp_call_tool(*manager, "docs", "greet", json::object(), within(10s));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, McpError::Kind::NeedsAuth);

  // Without a sign-in there is nothing to renew: the call fails and the server stays as it was.
  auto open = mcp_call_tool(*manager, "open", "greet", json::object(), within(10s));
  ASSERT_FALSE(open);
  // The 401 is an HTTP answer and not a broken connection, so the error is Transport and not
  // Crashed, and the server remains usable.
  EXPECT_EQ(open.error().kind, McpError::Kind::Transport);
  EXPECT_EQ(row_of(*manager, "open")->status, "ready");
  mcp_manager_shutdown(*manager);
}

TEST(McpHttpManager, UrlLabels) {
  struct Case {
    std::string url;
    std::string label;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/mcp?x=1", "http://127.0.0.1:8080"},
      {"https://Example.COM/mcp", "https://example.com"},
      {"https://example.com:443/mcp", "https://example.com"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"not a url", "<invalid http url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_url_label(c.url), c.label) << c.url;
}

}  // namespace
}  // namespace tevra::mcp
