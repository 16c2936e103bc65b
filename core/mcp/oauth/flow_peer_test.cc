// The sign-in and the token refresh against tests/peers/refreshing_auth_server.mjs, an
// authorization server and MCP server built on the pinned MCP SDK, reached by a stand-in browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http/http_client.h"
#include "core/mcp/oauth/authorizer.h"
#include "core/mcp/oauth/flow.h"
#include "core/mcp/oauth/server_key.h"
#include "core/platform/process.h"
#include "tests/support/testing/everything_http.h"
#include "tests/support/testing/node_server.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using namespace std::chrono_literals;

// Runs the peer as a Node process that issues 60 s tokens, and plays the browser for it by
// spawning one fake_browser process per opened URL. The returned hooks capture this object, so it
// has to outlive every sign-in that uses them.
class RefreshingServer : public testing::NodeServer {
 public:
  // The port is chosen before the process starts because the private constructor needs the same
  // number twice: as PORT for the script and in the port list for NodeServer.
  RefreshingServer(std::string iss, bool rotate)
      : RefreshingServer(testing::free_loopback_port(), std::move(iss), rotate) {}
  // This body runs before NodeServer's destructor, so each browser still following a redirect gets
  // up to 10 s to end first. The result of the wait is dropped and cannot fail a test.
  ~RefreshingServer() {
    for (auto& b : browsers_) (void)b.wait(10s);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/mcp"; }

  // A failed request and a status other than 200 both give nullopt. A body that is not JSON does
  // not throw: the parse runs with exceptions off and yields a discarded value inside the
  // optional.
  std::optional<nlohmann::json> stats() const {
    auto r = http::shared_http_client().send(
        http::Request("GET", "http://127.0.0.1:" + std::to_string(port()) + "/stats").timeout(2s), {});
    if (!r || r->status != 200) return std::nullopt;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // The status of an initialize request sent with `authorization`.
  int initialize_with(const std::string& authorization) const {
    http::Request request("POST", url());
    request.header("Authorization", authorization);
    request.header("Accept", "application/json, text/event-stream");
    request.json({{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "initialize"},
                  {"params",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", nlohmann::json::object()},
                    {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
    request.timeout(10s);
    auto r = http::shared_http_client().send(std::move(request), {});
    // -1 means that no HTTP answer came, which no real status can be confused with.
    return r ? r->status : -1;
  }

  McpOAuthHooks hooks() {
    McpOAuthHooks h;
    h.print = [](std::string_view) {};
    // Returns as soon as the process has started, because the redirect is answered later, once the
    // sign-in waits for it. The child is moved into browsers_ so that the destructor can wait for
    // it.
    h.open_browser = [this](std::string_view url) -> std::expected<void, std::string> {
      platform::SpawnOptions browser;
      browser.argv = {(testing::test_peers_dir().parent_path() / "support" / "fake_browser").string(),
                      std::string(url)};
      auto child = platform::Child::spawn(browser);
      if (!child) return std::unexpected(child.error().to_string());
      browsers_.push_back(std::move(*child));
      return {};
    };
    return h;
  }

 private:
  RefreshingServer(int port, std::string iss, bool rotate)
      : NodeServer("refreshing_auth_server.mjs", {},
                   {{"PORT", std::to_string(port)},
                    {"TOKEN_TTL", "60"},
                    {"ROTATE", rotate ? "1" : "0"},
                    {"ISS", std::move(iss)}},
                   {port}) {}

  std::vector<platform::Child> browsers_;
};

McpServerConfig entry(const std::string& url) {
  McpServerConfig c;
  c.transport = McpTransportKind::Http;
  c.url = url;
  c.oauth = McpOAuthConfig{};
  return c;
}

TEST(McpOAuthPeer, SignInThenARefreshAfterExpiry) {
  for (bool rotate : {true, false}) {
    RefreshingServer peer("right", rotate);
    testing::TempDir home;
    const async::CancelToken cancel;
    auto signed_in = mcp_oauth_login(20s, "docs", entry(peer.url()), home.path(), false, "docs", cancel, peer.hooks());
    ASSERT_TRUE(signed_in) << signed_in.error().to_string();
    const FileCredentialStore store{credentials_file_path(home.path()), mcp_server_key("docs", peer.url(), {})};
    const StoredCredentials first = **credential_store_load(store);

    // Starts at the real time because the sign-in had no manual clock and stamped the token with
    // the system's. The lifetime is counted from that stamp, so another start would make the token
    // look long expired or not yet issued.
    async::ManualClock clock(async::Clock::TimePoint{}, std::chrono::system_clock::now());
    auto authorizer = make_stored_token_authorizer(McpHttpAuth{"docs", home.path(), peer.url(), {}},
                                                   StoredTokenAuthorizerOptions{&clock, kTokenRefreshMargin});
    ASSERT_TRUE(authorizer);
    const auto before = (*authorizer)->authorization();
    ASSERT_EQ(before, "Bearer " + first.token_response->access_token);
    EXPECT_EQ(peer.initialize_with(*before), 200);

    clock.advance(31s);  // within the refresh margin of the 60 s lifetime
    // 60 - 31 leaves about 29 s, so asking for the header triggers the refresh. Only the client's
    // clock has jumped; the server process still runs on real time.
    const auto after = (*authorizer)->authorization();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(peer.initialize_with(*after), 200);
    // One refresh for the whole exchange: the first header was served from the store without a
    // request.
    EXPECT_EQ((*peer.stats())["refresh_token"], 1);

    const StoredCredentials second = **credential_store_load(store);
    EXPECT_EQ("Bearer " + second.token_response->access_token, *after);
    // The refresh is stamped from the manual clock, which puts it about 31 s after the first stamp
    // although hardly any real time has passed.
    EXPECT_GT(*second.token_received_at, *first.token_received_at);
    EXPECT_EQ(testing::mode_of(store.path) & 0777, 0600u);
    if (rotate) {
      EXPECT_NE(second.token_response->refresh_token, first.token_response->refresh_token);
    } else {
      // The server sent no new refresh token, so the stored one must survive the save; losing it
      // would force a new sign-in at the next expiry.
      EXPECT_EQ(second.token_response->refresh_token, first.token_response->refresh_token);
    }
  }
}

TEST(McpOAuthPeer, TheIssuerOfTheRedirect) {
  struct Case {
    std::string iss;
    std::string error;  // a prefix; empty: signed in
  };
  const Case cases[] = {
      {"right", ""},
      {"wrong", "oauth: Authorization server issuer mismatch: expected http://127.0.0.1:"},
      {"omit", "oauth: Authorization server response missing required issuer: expected http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // A new server and home per case keep the counters and the credentials file free of what an
    // earlier case left behind.
    RefreshingServer peer(c.iss, true);
    testing::TempDir home;
    const async::CancelToken cancel;
    auto r = mcp_oauth_login(20s, "docs", entry(peer.url()), home.path(), false, "docs", cancel, peer.hooks());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.iss << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.iss;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
      EXPECT_FALSE(fs::exists(credentials_file_path(home.path()))) << c.iss;
      // The issuer is checked before the code is redeemed: a refused redirect never reaches the
      // token endpoint.
      EXPECT_EQ((*peer.stats())["authorization_code"], 0) << c.iss;
    }
  }
}

}  // namespace
}  // namespace tevra::mcp
