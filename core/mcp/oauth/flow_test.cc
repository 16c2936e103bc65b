/*
 * Tests sign-in, logout and token refresh in one process, against a scripted HTTP server that is
 * both the MCP server and its authorization server. A sign-in walks through discovery,
 * registration, the authorization URL, a callback fetched by a browser thread, and the token
 * request; the server records each step for the test to compare afterwards. Handlers, browser hook
 * and test share those records under one mutex. The refresh tests skip the sign-in: they write
 * credentials straight to the store and move a manual clock to decide when a token counts as
 * expired.
 */
#include "core/mcp/oauth/flow.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/mcp/oauth/authorizer.h"
#include "core/mcp/oauth/oauth_url.h"
#include "core/mcp/oauth/server_key.h"
#include "tests/support/loopback_server/loopback_server.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using testing::TempDir;

// A repeated name keeps its last value, so this view cannot show that a parameter was sent twice.
std::map<std::string, std::string> form_of(const std::string& text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : oauth::form_decode_pairs(text)) out[k] = v;
  return out;
}

// An MCP server with its authorization server on one loopback port: protected-resource and
// authorization-server metadata, registration and a token endpoint, all scripted by the test.
class FakeAuthServer {
 public:
  // Switches a test may turn while the server runs (its handlers read them on their own threads).
  std::atomic<bool> answer_everything_404 = false;
  // When false, the member is left out of the metadata altogether rather than sent as false.
  std::atomic<bool> iss_supported = false;
  // When false, refresh answers carry no refresh token; the answer to an authorization code still
  // does.
  std::atomic<bool> rotate_refresh_token = true;
  std::atomic<std::uint64_t> expires_in = 3600;

  FakeAuthServer() {
    auto& s = server_.server();
    s.set_keep_alive_max_count(1);  // no idle connection of the shared client holds up stop()
    // The pattern matches every path, so requests for unknown paths are recorded too before they
    // get their 404.
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { get(req, res); });
    s.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      registrations_.push_back(req.body);
      res.set_content(R"({"client_id":"cid","client_name":"x"})", "application/json");
    });
    s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      token_forms_.push_back(form_of(req.body));
      const auto& form = token_forms_.back();
      // One counter numbers both tokens of an answer: the first answer gives at-1 with rt-1, the
      // next at-2 with rt-2. Tests rely on this to tell which answer a token came from.
      ++issued_;
      nlohmann::json body = {{"access_token", "at-" + std::to_string(issued_)},
                             {"token_type", "Bearer"},
                             {"expires_in", expires_in.load()}};
      if (form.at("grant_type") == "authorization_code" || rotate_refresh_token) {
        body["refresh_token"] = "rt-" + std::to_string(issued_);
      }
      res.set_content(body.dump(), "application/json");
    });
    EXPECT_TRUE(server_.start());
  }
  ~FakeAuthServer() {
    // The thread has to be joined before browser_ is destroyed, since destroying a joinable
    // std::thread ends the program. The browser talks to the sign-in's own listener, not to
    // server_, so stopping the server would not end it.
    if (browser_.joinable()) browser_.join();
    server_.stop();
  }

  // The port comes from the running server, so tests ask for the origin at run time and cannot
  // write it into constant tables.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string mcp_url() const { return origin() + "/mcp"; }

  // The browser: follows the authorization URL to the callback with the given issuer, on a thread
  // of its own (the listener serves once the sign-in waits).
  McpOAuthHooks hooks(std::optional<std::string> iss) {
    McpOAuthHooks h;
    h.print = [this](std::string_view text) { note_printed(text); };
    h.open_browser = [this, iss](std::string_view url) -> std::expected<void, std::string> {
      std::lock_guard lock(mu_);
      // Recorded before it is parsed, so a test can see even a URL that the hook then rejects.
      auth_urls_.emplace_back(url);
      auto parsed = oauth::parse_url(url);
      if (!parsed) return std::unexpected("bad url");
      auto params = form_of(parsed->query.value_or(""));
      auto redirect = oauth::parse_url(params["redirect_uri"]);
      if (!redirect) return std::unexpected("bad redirect");
      // The state is decoded from the URL and encoded again, as a real authorization server would
      // echo it; the sign-in must get back exactly what it sent.
      std::string target = "/callback?code=the-code&state=" + oauth::form_encode(params["state"]);
      // nullopt leaves the parameter out, which is a different case from sending an empty issuer.
      if (iss) target += "&iss=" + oauth::form_encode(*iss);
      const int port = redirect->port.value_or(80);
      // Port and target are captured by value because the thread outlives this call. Assigning
      // over a thread that is still joinable ends the program, so one fake serves a single opened
      // browser.
      browser_ = std::thread([port, target] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        (void)client.Get(target);
      });
      return {};
    };
    return h;
  }

  // Public so that a test which replaces the print hook can still record the text. It takes mu_,
  // which is not recursive, so it must not be called with the lock held.
  void note_printed(std::string_view text) {
    std::lock_guard lock(mu_);
    printed_ += text;
  }

  // A member of the authorization-server metadata, set to `value` in every later answer.
  void override_metadata(const std::string& member, const std::string& value) {
    std::lock_guard lock(mu_);
    metadata_override_[member] = value;
  }

  // What the server and the browser have seen so far, copied under the lock the handlers write
  // them under.
  std::vector<std::string> paths() const { return locked_copy(gets_); }
  std::vector<std::string> protocol_versions() const { return locked_copy(protocol_versions_); }
  std::vector<std::string> registrations() const { return locked_copy(registrations_); }
  std::vector<std::map<std::string, std::string>> token_forms() const { return locked_copy(token_forms_); }
  std::vector<std::string> auth_urls() const { return locked_copy(auth_urls_); }
  std::string printed() const { return locked_copy(printed_); }

 private:
  // The copy is finished before the lock is released, so callers never hold a reference into data
  // that a handler may be changing.
  template <class T>
  T locked_copy(const T& value) const {
    std::lock_guard lock(mu_);
    return value;
  }

  // Mutable so that the const accessors can lock it. It guards the override object, the records
  // and the token counter; the atomic switches above do without it.
  mutable std::mutex mu_;
  nlohmann::json metadata_override_ = nlohmann::json::object();
  std::vector<std::string> gets_;
  std::vector<std::string> protocol_versions_;
  std::vector<std::string> registrations_;
  std::vector<std::map<std::string, std::string>> token_forms_;
  std::vector<std::string> auth_urls_;
  std::string printed_;
  int issued_ = 0;

  void get(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    gets_.push_back(req.path);
    protocol_versions_.push_back(req.get_header_value("MCP-Protocol-Version"));
    // 404 is the starting status, and the branches below change it for the paths they know.
    res.status = 404;
    if (answer_everything_404) return;
    if (req.path == "/mcp") {
      res.status = 401;
      // The metadata location is given as a path without an origin, so the client has to resolve
      // it against the URL it asked.
      res.set_header("WWW-Authenticate",
                     "Bearer error=\"invalid_token\", resource_metadata=\"/.well-known/oauth-protected-resource/mcp\"");
    } else if (req.path == "/.well-known/oauth-protected-resource/mcp") {
      res.status = 200;
      res.set_content(nlohmann::json{{"resource", mcp_url()}, {"authorization_servers", {origin()}}}.dump(),
                      "application/json");
    } else if (req.path == "/.well-known/oauth-authorization-server") {
      nlohmann::json m = {{"issuer", origin()},
                          {"authorization_endpoint", origin() + "/authorize"},
                          {"token_endpoint", origin() + "/token"},
                          {"registration_endpoint", origin() + "/register"},
                          {"response_types_supported", {"code"}},
                          {"code_challenge_methods_supported", {"S256"}}};
      if (iss_supported) m["authorization_response_iss_parameter_supported"] = true;
      // Applied last, so a scripted value wins over the default member of the same name.
      for (auto& [k, v] : metadata_override_.items()) m[k] = v;
      res.status = 200;
      res.set_content(m.dump(), "application/json");
    }
  }

  testing::LoopbackServer server_;
  std::thread browser_;
};

McpServerConfig http_entry(const std::string& url) {
  McpServerConfig c;
  c.transport = McpTransportKind::Http;
  c.url = url;
  c.oauth = McpOAuthConfig{};
  return c;
}

// Signs in as "docs" with a token that is never cancelled; the 20 s limit is what ends a sign-in
// whose callback does not come.
std::expected<void, McpOAuthError> login(FakeAuthServer& fake, const TempDir& home, const McpOAuthHooks& hooks,
                                         bool no_browser = false) {
  const async::CancelToken cancel;
  return mcp_oauth_login(std::chrono::seconds(20), "docs", http_entry(fake.mcp_url()), home.path(), no_browser, "docs",
                         cancel, hooks);
}

TEST(McpOAuthFlow, DiscoveryTriesTheCandidatesInOrderThenGivesUp) {
  FakeAuthServer fake;
  fake.answer_everything_404 = true;
  TempDir home;
  auto hooks = fake.hooks(std::nullopt);
  auto result = login(fake, home, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "oauth: No authorization support detected");
  // The server itself comes first, then three places for the protected-resource metadata, then
  // four for the authorization server. Comparing the whole list fixes the order and also rules out
  // repeated or extra requests.
  const std::vector<std::string> expected = {"/mcp",
                                             "/.well-known/oauth-protected-resource/mcp",
                                             "/mcp/.well-known/oauth-protected-resource",
                                             "/.well-known/oauth-protected-resource",
                                             "/.well-known/oauth-authorization-server/mcp",
                                             "/.well-known/openid-configuration/mcp",
                                             "/mcp/.well-known/openid-configuration",
                                             "/.well-known/oauth-authorization-server"};
  EXPECT_EQ(fake.paths(), expected);
  for (const auto& v : fake.protocol_versions()) EXPECT_EQ(v, "2024-11-05");
  // Discovery failed, so nothing may have been shown to the user yet.
  EXPECT_TRUE(fake.auth_urls().empty());
  EXPECT_TRUE(fake.printed().empty());
}

TEST(McpOAuthFlow, SignInRegistersAuthorizesAndStoresTheTokens) {
  FakeAuthServer fake;
  TempDir home;
  auto result = login(fake, home, fake.hooks(std::nullopt));
  ASSERT_TRUE(result) << result.error().to_string();

  EXPECT_EQ(fake.printed(), "Opening a browser to authorize `docs`...\n");
  ASSERT_EQ(fake.registrations().size(), 1u);
  // ordered_json keeps the members in the order they were sent; plain json would sort them by name
  // and hide a change of order.
  const auto registered = nlohmann::ordered_json::parse(fake.registrations()[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : registered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_name", "redirect_uris", "grant_types", "token_endpoint_auth_method",
                                            "response_types", "application_type"}));
  EXPECT_EQ(registered["client_name"], "docs");

  ASSERT_EQ(fake.auth_urls().size(), 1u);
  auto auth = oauth::parse_url(fake.auth_urls()[0]);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->path, "/authorize");
  auto params = form_of(auth->query.value_or(""));
  EXPECT_EQ(params["response_type"], "code");
  EXPECT_EQ(params["client_id"], "cid");
  EXPECT_EQ(params["code_challenge_method"], "S256");
  EXPECT_EQ(params["resource"], fake.mcp_url());
  // 22 characters is the length of 16 bytes in unpadded base64url: 128 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(params["state"].size(), 22u);
  // Counted rather than read with [], which would insert an empty value and blur absent with
  // empty.
  EXPECT_EQ(params.count("scope"), 0u);

  ASSERT_EQ(fake.token_forms().size(), 1u);
  auto form = fake.token_forms()[0];
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "the-code");
  // The token request must repeat the redirect URI of the authorization request exactly, as OAuth
  // requires.
  EXPECT_EQ(form["redirect_uri"], params["redirect_uri"]);
  EXPECT_EQ(form["resource"], fake.mcp_url());
  EXPECT_EQ(form["client_id"], "cid");
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  // Recomputes the S256 challenge: the SHA-256 of the verifier text, in base64url without padding,
  // has to equal the code_challenge sent earlier in the URL. This ties the two requests to the
  // same verifier.
  base::Sha256 hasher;
  hasher.update(form["code_verifier"]);
  const auto digest = hasher.finish();
  EXPECT_EQ(
      params["code_challenge"],
      base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false));

  const fs::path file = credentials_file_path(home.path());
  EXPECT_EQ(testing::mode_of(file) & 0777, 0600u);
  auto stored = credential_store_load({file, mcp_server_key("docs", fake.mcp_url(), {})});
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->client_id, "cid");
  // The server answered "Bearer", so the type is stored in lower case.
  EXPECT_EQ((*stored)->token_response->token_type, "bearer");
  EXPECT_EQ((*stored)->token_response->access_token, "at-1");
  EXPECT_TRUE((*stored)->granted_scopes.empty());
  EXPECT_TRUE((*stored)->token_received_at.has_value());
}

TEST(McpOAuthFlow, TheReturnedIssuerIsChecked) {
  struct Case {
    bool announced;
    std::optional<std::string> iss;  // "right" stands for the discovered issuer
    std::string error;               // empty: signed in
  };
  // A missing issuer passes only when the metadata did not announce the parameter. An issuer that
  // is present is compared in either case, so the unannounced foreign one fails as well.
  const Case cases[] = {
      {false, std::nullopt, ""},
      {true, "right", ""},
      {false, "right", ""},
      {true, "https://evil.example",
       "oauth: Authorization server issuer mismatch: expected ISSUER, received https://evil.example"},
      {false, "https://evil.example",
       "oauth: Authorization server issuer mismatch: expected ISSUER, received https://evil.example"},
      {true, std::nullopt, "oauth: Authorization server response missing required issuer: expected ISSUER"},
  };
  for (const auto& c : cases) {
    FakeAuthServer fake;
    fake.iss_supported = c.announced;
    TempDir home;
    std::optional<std::string> iss = c.iss;
    // The real issuer holds a port that is known only once this case's server is running.
    if (iss == "right") iss = fake.origin();
    auto result = login(fake, home, fake.hooks(iss));
    const std::string label = std::to_string(c.announced) + " " + c.iss.value_or("-");
    if (c.error.empty()) {
      EXPECT_TRUE(result) << label << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result) << label;
      // ISSUER in the table is filled in with this server's origin, which allows an exact
      // comparison of the message.
      EXPECT_EQ(result.error().to_string(), base::replace_all(c.error, "ISSUER", fake.origin())) << label;
      EXPECT_FALSE(fs::exists(credentials_file_path(home.path()))) << label;
      // No token request was made, so the code from a refused redirect was not redeemed.
      EXPECT_TRUE(fake.token_forms().empty()) << label;
    }
  }
}

TEST(McpOAuthFlow, HostileEndpointsAreRefusedBeforeAnythingIsShown) {
  struct Case {
    std::string member;
    std::string value;
    std::string prefix;
  };
  // Each case spoils one member and leaves the others good, so the prefix shows which check
  // refused it. Plain http is refused here for a foreign host, while the fake's own loopback
  // endpoints use http and are accepted.
  const Case cases[] = {
      {"authorization_endpoint", "file:///etc/passwd", "oauth: OAuth error: Invalid authorization URL: "},
      {"authorization_endpoint", "http://evil.example/authorize", "oauth: OAuth error: Invalid authorization URL: "},
      {"authorization_endpoint", "javascript:alert(1)", "oauth: OAuth error: Invalid authorization URL: "},
      {"authorization_endpoint", "not a url", "oauth: OAuth error: Invalid authorization URL: "},
      {"token_endpoint", "http://evil.example/token", "oauth: OAuth error: Invalid token URL: "},
      {"registration_endpoint", "ftp://evil.example/r", "oauth: Registration failed: invalid registration URL: "},
  };
  for (const auto& c : cases) {
    FakeAuthServer fake;
    fake.override_metadata(c.member, c.value);
    TempDir home;
    auto result = login(fake, home, fake.hooks(std::nullopt));
    ASSERT_FALSE(result) << c.value;
    EXPECT_TRUE(result.error().to_string().starts_with(c.prefix)) << result.error().to_string();
    EXPECT_TRUE(fake.auth_urls().empty()) << c.value;
    EXPECT_TRUE(fake.printed().empty()) << c.value;
    // Even a bad token endpoint, which is needed last, stops the sign-in before the client is
    // registered.
    EXPECT_TRUE(fake.registrations().empty()) << c.value;
  }
}

TEST(McpOAuthFlow, FailuresBeforeAnyRequest) {
  FakeAuthServer fake;
  TempDir home;
  McpServerConfig stdio;
  stdio.command = "srv";
  const async::CancelToken cancel;
  auto r = mcp_oauth_login(std::chrono::seconds(1), "docs", stdio, home.path(), true, "docs", cancel, fake.hooks({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "server is not an HTTP transport; OAuth only applies to remote MCP servers");
  // Logout refuses a stdio entry with the same message as the sign-in.
  EXPECT_EQ(mcp_oauth_logout("docs", stdio, home.path()).error().to_string(), r.error().to_string());

  // Port 0 lets the system pick a free port. The listener stays open in `held`, so the sign-in
  // that is told to use the same port cannot bind it.
  auto held = oauth_callback_bind(0);
  ASSERT_TRUE(held);
  McpServerConfig fixed = http_entry(fake.mcp_url());
  fixed.oauth->callback_port = held->port();
  r = mcp_oauth_login(std::chrono::seconds(1), "docs", fixed, home.path(), true, "docs", cancel, fake.hooks({}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("io: ")) << r.error().to_string();
  // The callback port is bound before discovery starts, so a busy port costs no request to the
  // server.
  EXPECT_TRUE(fake.paths().empty());

  McpServerConfig bad = http_entry("http://example.com/mcp");
  r = mcp_oauth_login(std::chrono::seconds(1), "docs", bad, home.path(), true, "docs", cancel, fake.hooks({}));
  // The message names only the origin: the /mcp path of the configured URL is cut off.
  EXPECT_EQ(r.error().to_string(),
            "transport spec: MCP http url must be https (or loopback http): got http://example.com");
}

TEST(McpOAuthFlow, TheUiFormCopiesTheUrlWhenNoBrowserOpensAndCanBeCancelled) {
  FakeAuthServer fake;
  TempDir home;
  auto hooks = fake.hooks(std::nullopt);
  const async::CancelToken cancel;
  // Stands for both events at once: no browser can be opened, and the user cancels. Without the
  // cancellation the sign-in would go on waiting for a callback, up to its 300 s limit.
  hooks.open_browser = [&](std::string_view) -> std::expected<void, std::string> {
    cancel.cancel();  // the user gives up while the wait starts
    return std::unexpected("no browser");
  };
  auto progress = std::make_shared<OAuthProgress>();
  auto r = mcp_oauth_login_ui(std::chrono::seconds(300), "docs", http_entry(fake.mcp_url()), home.path(), progress,
                              cancel, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "authorization cancelled");
  // The URL is published even though the browser failed, so the UI can still offer it.
  ASSERT_TRUE(progress->auth_url.has_value());
  EXPECT_FALSE(progress->browser_opened);
  // This is the OSC 52 terminal sequence, which puts its base64 payload on the clipboard; here the
  // payload is the authorization URL.
  EXPECT_EQ(fake.printed(), "\x1b]52;c;" + base::base64_encode(*progress->auth_url) + "\x1b\\");
  EXPECT_FALSE(fs::exists(credentials_file_path(home.path())));
}

TEST(McpOAuthFlow, NoBrowserPrintsTheUrl) {
  FakeAuthServer fake;
  TempDir home;
  auto hooks = fake.hooks(std::nullopt);
  // Copied before the hook is replaced, so the test can still play the browser once it has read
  // the URL from the printed text.
  auto follow = hooks.open_browser;
  hooks.open_browser = [](std::string_view) -> std::expected<void, std::string> {
    ADD_FAILURE() << "no browser is opened";
    return {};
  };
  // Recording and following each take the fake's mutex in turn, which works because note_printed
  // has released it by the time follow runs.
  hooks.print = [&, follow](std::string_view text) {
    fake.note_printed(text);
    const std::string marker = "`:\n  ";
    if (auto at = text.find(marker); at != std::string_view::npos) {
      std::string url(text.substr(at + marker.size()));
      // The printed text ends with a newline, which is not part of the URL.
      url.pop_back();
      (void)follow(url);
    }
  };
  auto r = login(fake, home, hooks, true);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(fake.auth_urls().size(), 1u);
  EXPECT_EQ(fake.printed(), "Open this URL in a browser to authorize `docs`:\n  " + fake.auth_urls()[0] + "\n");
}

TEST(McpOAuthFlow, PlaceholdersStayInTheKeyAndAreFilledInForTheNetwork) {
  FakeAuthServer fake;
  TempDir home;
  testing::ScopedEnv path("PAVIX_TEST_MCP_PATH", "mcp");
  // With the variable set to "mcp" this expands to the fake's mcp_url(), while the written form
  // keeps the placeholder.
  const std::string written = fake.origin() + "/${env:PAVIX_TEST_MCP_PATH}";
  const async::CancelToken cancel;
  auto r = mcp_oauth_login(std::chrono::seconds(20), "docs", http_entry(written), home.path(), false, "docs", cancel,
                           fake.hooks(std::nullopt));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(fake.token_forms().at(0)["resource"], fake.mcp_url());
  // The entry is found under the URL as written, so the key does not change with the value of the
  // variable.
  EXPECT_TRUE(
      credential_store_load_blocking({credentials_file_path(home.path()), mcp_server_key("docs", written, {})}));
  // The connection is handed the entry as written and finds the same entry.
  auto a = make_stored_token_authorizer(McpHttpAuth{"docs", home.path(), written, {}}, {});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->authorization(), "Bearer at-1");
  ASSERT_TRUE(mcp_oauth_logout("docs", http_entry(written), home.path()));
  EXPECT_EQ((*a)->authorization(), "Bearer at-1") << "a connected server keeps its token until it is refused";
  // The logout removed the stored entry, so after a refusal there is neither a newer token to take
  // nor a refresh token to use.
  EXPECT_FALSE((*a)->renew_after_unauthorized("Bearer at-1"));
}

TEST(McpOAuthFlow, LogoutClearsOnlyThatServerAndReportsABusyLock) {
  FakeAuthServer fake;
  TempDir home;
  const fs::path file = credentials_file_path(home.path());
  // Logging out with nothing stored succeeds and does not create the file.
  ASSERT_TRUE(mcp_oauth_logout("docs", http_entry(fake.mcp_url()), home.path()));
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(login(fake, home, fake.hooks(std::nullopt)));
  // A second entry in the same file, which the logout at the end must leave in place.
  ASSERT_TRUE(credential_store_save({file, "other|1"}, StoredCredentials{"o", std::nullopt, {}, std::nullopt}));

  auto held = credentials_lock_acquire(file);
  ASSERT_TRUE(held);
  async::ManualClock clock(async::Clock::TimePoint{}, std::chrono::system_clock::now());
  // Waiting moves this clock forward by itself, so the 15000 ms that the logout spends on the lock
  // pass without real delay.
  clock.set_auto_advance(true);
  McpOAuthHooks manual;
  manual.clock = &clock;
  auto busy = mcp_oauth_logout("docs", http_entry(fake.mcp_url()), home.path(), manual);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "oauth: Internal error: credentials io: credentials lock busy after 15000ms: " +
                                          credentials_lock_path(file).string());
  // Must come before the next logout, which uses the real clock and would otherwise wait for the
  // lock in earnest.
  credentials_lock_release(std::move(*held));

  ASSERT_TRUE(mcp_oauth_logout("docs", http_entry(fake.mcp_url()), home.path()));
  auto rest = credentials_file_read(file);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->mcp_oauth.size(), 1u);
  EXPECT_EQ(rest->mcp_oauth.count("other|1"), 1u);
}

// ---- refresh ----------------------------------------------------------------------------------------

struct Refreshing {
  FakeAuthServer fake;
  TempDir home;
  // Members are initialised in order of declaration: this path needs home and the key below needs
  // fake, so both must stay above.
  fs::path file = credentials_file_path(home.path());
  std::string key = mcp_server_key("docs", fake.mcp_url(), {});
  // Wall time starts at exactly 1,000,000 s, so tests can write the time of receipt as plain
  // arithmetic against it.
  async::ManualClock clock{async::Clock::TimePoint{},
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000))};

  // Stores a token with a 600 s lifetime counted from received_at, so it expires at received_at +
  // 600. Calling it again replaces the entry, as another process signing in would.
  void store(std::string token, std::uint64_t received_at, std::optional<std::string> refresh = "rt-0") {
    StoredCredentials c;
    c.client_id = "cid";
    c.token_response = TokenResponse{std::move(token),   "bearer",     600,
                                     std::move(refresh), std::nullopt, nlohmann::json::object()};
    c.token_received_at = received_at;
    ASSERT_TRUE(credential_store_save({file, key}, c));
  }
  // The authorizer keeps a pointer to this object's clock, so it must not outlive the Refreshing
  // it came from.
  std::unique_ptr<HttpAuthorizer> authorizer() {
    auto a = make_stored_token_authorizer(McpHttpAuth{"docs", home.path(), fake.mcp_url(), {}},
                                          StoredTokenAuthorizerOptions{&clock, kTokenRefreshMargin});
    EXPECT_TRUE(a);
    return std::move(*a);
  }
  StoredCredentials stored() {
    auto s = credential_store_load({file, key});
    EXPECT_TRUE(s && *s);
    return **s;
  }
};

TEST(McpTokenRefresh, AnExpiredTokenIsRefreshedOnceAndSaved) {
  Refreshing r;
  // Received at 999,400 and valid for 600 s, so it runs out at 1,000,000, which is the clock's
  // present time.
  r.store("old", 1'000'000 - 600);
  auto a = r.authorizer();
  EXPECT_EQ(a->authorization(), "Bearer at-1");
  // The new token is valid for 3600 s, so the second call is answered without another request.
  EXPECT_EQ(a->authorization(), "Bearer at-1");
  ASSERT_EQ(r.fake.token_forms().size(), 1u);
  auto form = r.fake.token_forms()[0];
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "rt-0");
  EXPECT_EQ(form["client_id"], "cid");
  EXPECT_EQ(form["resource"], r.fake.mcp_url());
  auto saved = r.stored();
  EXPECT_EQ(saved.token_response->access_token, "at-1");
  EXPECT_EQ(saved.token_response->refresh_token, "rt-1");
  // Stamped with the manual clock's time, from which the next expiry is counted.
  EXPECT_EQ(saved.token_received_at, 1'000'000u);
  EXPECT_EQ(testing::mode_of(r.file) & 0777, 0600u);
}

TEST(McpTokenRefresh, WithinTheMarginAndWithoutANewRefreshToken) {
  Refreshing r;
  r.fake.rotate_refresh_token = false;
  // Valid for 31 more seconds: sent as it is. Valid for 29: refreshed first.
  r.store("fresh", 1'000'000 - 600 + 31);
  auto a = r.authorizer();
  EXPECT_EQ(a->authorization(), "Bearer fresh");
  EXPECT_TRUE(r.fake.token_forms().empty());
  // The clock now reads 1,000,002 and the token expires at 1,000,031. The same authorizer notices
  // this without being built again.
  r.clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(a->authorization(), "Bearer at-1");
  EXPECT_EQ(r.stored().token_response->refresh_token, "rt-0") << "the old refresh token is kept";
}

TEST(McpTokenRefresh, AfterAnUnauthorizedAnswer) {
  Refreshing r;
  // Received just now, so 600 s remain and expiry plays no part: what follows is driven by the
  // refusals alone.
  r.store("first", 1'000'000);
  auto a = r.authorizer();
  EXPECT_EQ(a->authorization(), "Bearer first");
  // Another process has signed in again meanwhile: its token is taken without a request.
  r.store("second", 1'000'000);
  // The refused header is passed in so that it can be told apart from the stored token: "first"
  // was refused but "second" is stored, so "second" is taken over.
  EXPECT_TRUE(a->renew_after_unauthorized("Bearer first"));
  EXPECT_EQ(a->authorization(), "Bearer second");
  EXPECT_TRUE(r.fake.token_forms().empty());
  // The stored token itself is refused: refreshed.
  EXPECT_TRUE(a->renew_after_unauthorized("Bearer second"));
  EXPECT_EQ(a->authorization(), "Bearer at-1");
  EXPECT_EQ(r.fake.token_forms().size(), 1u);
  // Without a refresh token there is nothing to renew.
  r.store("third", 1'000'000, std::nullopt);
  EXPECT_FALSE(a->renew_after_unauthorized("Bearer third"));
}

TEST(McpTokenRefresh, NothingStoredSendsNoHeader) {
  Refreshing r;
  auto a = r.authorizer();
  EXPECT_EQ(a->authorization(), std::nullopt);
  EXPECT_FALSE(a->renew_after_unauthorized("Bearer x"));
  // A file that is not valid JSON is an error when the authorizer is created, unlike a missing
  // entry, which gives an authorizer that sends no header.
  testing::write_file(r.file, "{");
  auto broken = make_stored_token_authorizer(McpHttpAuth{"docs", r.home.path(), r.fake.mcp_url(), {}}, {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("oauth: Internal error: credentials file is not valid JSON: "))
      << broken.error();
}

}  // namespace
}  // namespace tevra::mcp
