// `pavix mcp login`, `logout` and `get` as a user runs them, against the MCP SDK's demo server
// with its authorization server (registration, PKCE, an /authorize that redirects at once), a
// stand-in browser, and the credentials lock held or abandoned by other processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/mcp/oauth/credential_store.h"
#include "core/mcp/oauth/server_key.h"
#include "core/platform/process.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/everything_http.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/node_server.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script sits in `support`, a sibling of the peers folder. It is used in two ways: named in
// BROWSER for pavix to launch, and spawned by a test with the URL as its one argument.
fs::path fake_browser() { return testing::test_peers_dir().parent_path() / "support" / "fake_browser"; }

using testing::NodeServer;

// The SDK's demo: an MCP server and, on a second port, its authorization server that checks
// the `resource` parameter.
class DemoServer : public NodeServer {
 public:
  // Both ports are picked before the base class is built, because each number is needed twice
  // there: in the server's environment and in the port list given to NodeServer.
  DemoServer() : DemoServer(testing::free_loopback_port(), testing::free_loopback_port()) {}
  std::string url() const { return "http://localhost:" + std::to_string(port()) + "/mcp"; }

 private:
  DemoServer(int port, int auth_port)
      : NodeServer("node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js",
                   {"--oauth", "--oauth-strict"},
                   {{"MCP_PORT", std::to_string(port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
                   {port, auth_port}) {}
};

// tests/peers/refreshing_auth_server.mjs: tokens that expire, refresh tokens that rotate.
class RefreshingServer : public NodeServer {
 public:
  RefreshingServer() : RefreshingServer(testing::free_loopback_port()) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/mcp"; }
  // A failed request gives a null value, so a test's comparison of a counter with 1 fails as an
  // ordinary mismatch. The parse is told not to throw on a body that is not JSON.
  nlohmann::json stats() const {
    httplib::Client client("127.0.0.1", port());
    auto r = client.Get("/stats");
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

 private:
  // TOKEN_TTL has to stay below the 100 by which the refresh test moves the receipt time back;
  // with 60, a token that old counts as expired.
  explicit RefreshingServer(int port)
      : NodeServer("refreshing_auth_server.mjs", {}, {{"PORT", std::to_string(port)}, {"TOKEN_TTL", "60"}}, {port}) {}
};

using Outcome = tevra::testing::PavixRun;  // exit code and output of one pavix run

// Gives each test a temporary home and working folder of its own. Tests write the server list with
// configure(), run pavix through start() and finish() (or run(), which does both), then inspect
// the credentials file the process left behind.
class McpLogin : public ::testing::Test {
 protected:
  // Done here and not in SetUp(), so the folders exist even for a derived fixture whose SetUp()
  // does not call the base one and writes into .pavix straight away.
  McpLogin() {
    fs::create_directories(home_ / ".pavix");
    fs::create_directories(work_);
  }

  // Writes mcp.json anew from `servers`, so a second call replaces the earlier list instead of
  // adding to it.
  void configure(const std::vector<std::pair<std::string, std::string>>& servers) {
    nlohmann::json doc = {{"mcpServers", nlohmann::json::object()}};
    for (const auto& [name, url] : servers) {
      doc["mcpServers"][name] = {
          {"type", "http"}, {"url", url}, {"oauth", nlohmann::json::object()}, {"trust", "always"}};
    }
    testing::write_file(home_ / ".pavix" / "mcp.json", doc.dump(2));
  }

  // Returns while pavix is still running, with both outputs piped. The caller must pass the child
  // to finish(), which reads the pipes and collects the exit status; between the two a test can
  // hold a lock, play the browser or start a second process.
  platform::Child start(const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.argv.push_back(PAVIX_BIN);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = work_;
    // The child inherits this process's environment with the entries below changed. HOME and
    // TEVRA_HOME both point at the temporary home, so the run works on the test's files and not on
    // those of whoever runs the tests.
    auto env = platform::current_environment();
    platform::set_env_entry(env, "HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_LOG", std::nullopt);
    platform::set_env_entry(env, "TEVRA_TRACE_FILE", std::nullopt);
    platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
    platform::set_env_entry(env, "BROWSER", fake_browser().string());
    options.env = std::move(env);
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(options);
    EXPECT_TRUE(child) << child.error().to_string();
    return std::move(*child);
  }

  Outcome finish(platform::Child& child) {
    platform::ReadOptions read;
    read.timeout = 60s;
    // Output is read before the exit is awaited: a child that fills a pipe nobody reads would
    // block and never exit. Each of the two steps has its own 60 s limit.
    auto output = platform::read_output(child, read);
    auto status = child.wait(60s);
    if (!status) {
      ADD_FAILURE() << "pavix did not finish within 60 s";
      status = child.kill_group();
    }
    // A child that ended without an exit code, such as one that was killed, is reported as -1,
    // which matches neither the 0 nor the 1 the tests expect.
    return {status->code.value_or(-1), output.out, output.err};
  }

  Outcome run(const std::vector<std::string>& args) {
    auto child = start(args);
    return finish(child);
  }

  fs::path credentials() const { return home_ / ".pavix" / ".credentials.json"; }

  // Reads the file afresh on each call, so a result kept in a variable is a snapshot that later
  // pavix runs do not change. Text that is not JSON makes the parse throw, which fails the test.
  nlohmann::json stored() const { return nlohmann::json::parse(testing::read_file(credentials())); }

  // Looks for names containing `.tmp-` directly in .pavix, without descending into its subfolders.
  bool owner_files_left() const {
    for (const auto& e : fs::directory_iterator(home_ / ".pavix")) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }

  // Must stay declared before home_ and work_: members are initialized in declaration order, and
  // both of those call dir_.path().
  testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path work_ = dir_.path() / "work";
};

TEST_F(McpLogin, SignInShowsTheTokenAndSignOutRemovesIt) {
  DemoServer demo;
  configure({{"docs", demo.url()}});
  // Computed with the same function, name and URL as the stored entry should have, so the test
  // checks the exact key and not just that some entry exists.
  const std::string key = mcp::mcp_server_key("docs", demo.url(), {});

  Outcome get = run({"mcp", "get", "docs"});
  EXPECT_NE(get.out.find("  token: none \u2014 run `pavix mcp login`\n"), std::string::npos) << get.out << get.err;

  Outcome login = run({"mcp", "login", "docs"});
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  EXPECT_EQ(login.out, "Opening a browser to authorize `docs`...\n\u2713 authorized `docs`\n");
  EXPECT_EQ(testing::mode_of(credentials()) & 0777, 0600u);
  const auto doc = stored();
  ASSERT_EQ(doc["mcpOAuth"].size(), 1u) << doc.dump();
  ASSERT_TRUE(doc["mcpOAuth"].contains(key)) << doc.dump();
  // Refers into the const `doc`, where reading a missing key is undefined behaviour; that is why
  // the presence of the key is asserted first.
  const auto& entry = doc["mcpOAuth"][key];
  EXPECT_TRUE(entry["client_id"].is_string());
  EXPECT_EQ(entry["token_response"]["token_type"], "bearer");
  EXPECT_EQ(entry["granted_scopes"], nlohmann::json::array());

  get = run({"mcp", "get", "docs"});
  EXPECT_NE(get.out.find("  token: present\n"), std::string::npos) << get.out << get.err;

  Outcome logout = run({"mcp", "logout", "docs"});
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "\u2713 logged out `docs` (cleared stored token)\n");
  // With its last entry removed, the whole `mcpOAuth` object is gone; an empty one left behind
  // would fail here.
  EXPECT_FALSE(stored().contains("mcpOAuth"));
  EXPECT_FALSE(owner_files_left());
  EXPECT_FALSE(fs::exists(mcp::credentials_lock_path(credentials())));

  // Removing the server clears its token too.
  ASSERT_EQ(run({"mcp", "login", "docs"}).code, 0);
  // Without this check the last expectation would also hold if the second login had stored
  // nothing.
  ASSERT_TRUE(stored().contains("mcpOAuth"));
  Outcome removed = run({"mcp", "remove", "docs"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_FALSE(stored().contains("mcpOAuth"));
}

TEST_F(McpLogin, NoBrowserPrintsTheUrlThatCompletesTheSignIn) {
  DemoServer demo;
  configure({{"docs", demo.url()}});
  auto child = start({"mcp", "login", "docs", "--no-browser"});
  // Read until the URL line is out, then play the browser with it.
  std::string out;
  const std::string head = "Open this URL in a browser to authorize `docs`:\n  ";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (out.find('\n', out.find(head) == std::string::npos ? out.size() : out.find(head) + head.size()) ==
         std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no URL printed: " << out;
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // The short timeout brings the loop back to its 30 s deadline even when pavix prints nothing;
    // an interrupted poll goes round again in the same way.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "pavix ended early: " << out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(out.starts_with(head)) << out;
  const std::string url = out.substr(head.size(), out.find('\n', head.size()) - head.size());
  platform::SpawnOptions browser;
  browser.argv = {fake_browser().string(), url};
  auto curl = platform::Child::spawn(browser);
  ASSERT_TRUE(curl);
  ASSERT_TRUE(curl->wait(30s));
  Outcome rest = finish(child);
  EXPECT_EQ(rest.code, 0) << rest.err;
  // The last read may have taken in more than the URL line, so the two parts are joined before
  // comparing. This also proves that nothing else was printed.
  EXPECT_EQ(out + rest.out, head + url + "\n\u2713 authorized `docs`\n");
}

// Both processes are started before either is waited for, and both write the same credentials
// file. If one saved a copy it had read before the other's save, the other's entry would be lost.
TEST_F(McpLogin, TwoSignInsAtOnceKeepBothEntries) {
  DemoServer one;
  DemoServer two;
  configure({{"one", one.url()}, {"two", two.url()}});
  auto a = start({"mcp", "login", "one"});
  auto b = start({"mcp", "login", "two"});
  Outcome ra = finish(a);
  Outcome rb = finish(b);
  ASSERT_EQ(ra.code, 0) << ra.err;
  ASSERT_EQ(rb.code, 0) << rb.err;
  const auto doc = stored();
  EXPECT_TRUE(doc["mcpOAuth"].contains(mcp::mcp_server_key("one", one.url(), {}))) << doc.dump();
  EXPECT_TRUE(doc["mcpOAuth"].contains(mcp::mcp_server_key("two", two.url(), {}))) << doc.dump();
  EXPECT_FALSE(owner_files_left());
}

TEST_F(McpLogin, SignOutWaitsForAHeldLockAndBreaksAnAbandonedOne) {
  // No server is started for this test: signing out has to succeed without reaching one.
  configure({{"docs", "http://localhost:9/mcp"}});
  {
    auto held = mcp::credentials_lock_acquire(credentials());
    ASSERT_TRUE(held) << held.error().message;
    auto child = start({"mcp", "logout", "docs"});
    std::this_thread::sleep_for(700ms);
    // An empty result means the child is still running.
    EXPECT_FALSE(child.try_wait()) << "logout finished while the lock was held";
    mcp::credentials_lock_release(std::move(*held));
    Outcome logout = finish(child);
    EXPECT_EQ(logout.code, 0) << logout.err;
    // Nothing was stored in this half of the test, yet signing out succeeds and prints the same
    // line as when a token is removed.
    EXPECT_EQ(logout.out, "\u2713 logged out `docs` (cleared stored token)\n");
  }
  // A lock left by a process of this host that has ended.
  platform::SpawnOptions options;
  // `true` exits at once, and waiting for it below reaps it, which leaves a process id that
  // belonged to a real process and is no longer running.
  options.argv = {"true"};
  auto gone = platform::Child::spawn(options);
  ASSERT_TRUE(gone);
  const auto pid = static_cast<std::uint32_t>(gone->pid());
  ASSERT_TRUE(gone->wait(10s));
  // The key is spliced into the JSON text unescaped, so it must not contain a quote or a
  // backslash.
  testing::write_file(credentials(), R"({"mcpOAuth":{")" + mcp::mcp_server_key("docs", "http://localhost:9/mcp", {}) +
                                         R"(":{"client_id":"c"}}})");
  // The owner record names this host and the ended process, so the lock can be recognized as
  // abandoned. The next logout has to remove it and still clear the entry written above.
  ASSERT_TRUE(mcp::lock_file_create_new(mcp::credentials_lock_path(credentials()),
                                        mcp::LockOwner{"x." + std::to_string(pid), pid, mcp::lock_host_name(), 1}));
  Outcome logout = run({"mcp", "logout", "docs"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_FALSE(stored().contains("mcpOAuth"));
  EXPECT_FALSE(fs::exists(mcp::credentials_lock_path(credentials())));
  // The message naming the old owner may go to the debug log or to standard error, so both are
  // searched together.
  const std::string logs = testing::read_file(home_ / ".pavix" / "debug.log") + logout.err;
  EXPECT_NE(logs.find("pid " + std::to_string(pid)), std::string::npos) << logs;
  EXPECT_FALSE(owner_files_left());
}

// Adds a scripted model server to the sign-in fixture, so whole turns can run and the requests
// pavix sent to the model can be examined.
class McpSignedInSession : public McpLogin {
 protected:
  void SetUp() override {
    // Started before the configuration is written, because the profile needs the server's base
    // URL.
    ASSERT_TRUE(model_.start().has_value());
    testing::write_file(home_ / ".pavix" / "config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
                        "api_key = \"test-key\"\nbase_url = \"" +
                            model_.base_url() + "/v1/chat/completions\"\n\n[discovery]\nenabled = false\n");
  }
  std::string requests_text() const {
    std::string all;
    for (const auto& r : model_.requests()) all += r["body"].dump() + "\n";
    return all;
  }
  fake_model::FakeModelServer model_;
};

TEST_F(McpSignedInSession, ATurnCallsTheServerOnceSignedIn) {
  DemoServer demo;
  configure({{"docs", demo.url()}});
  Outcome before = run({"mcp", "test", "docs"});
  EXPECT_EQ(before.code, 1);
  EXPECT_NE(before.err.find("server `docs` not ready: needs-auth"), std::string::npos) << before.err;

  // Before the sign-in a session names the server and the command that signs in, plainly and as
  // an --sse frame; the model learns the server is unavailable, not that its tool does not exist.
  const std::string notice =
      "MCP server `docs` needs sign-in; its tools are unavailable until you run `pavix mcp login docs`";
  for (const bool sse : {false, true}) {
    SCOPED_TRACE(sse ? "--sse" : "-p");
    // The script is loaded again for each pass, since one run goes through both steps: the tool
    // call, then `done` once the tool's result has been sent back.
    ASSERT_TRUE(model_
                    .set_script_json(nlohmann::json::parse(R"([
        {"blocks": [{"type": "tool_use", "id": "g0", "name": "mcp__docs__greet", "input": {"name": "Ada"}}]},
        {"text": "done"}])"))
                    .has_value());
    std::vector<std::string> args{"-p", "greet Ada", "--yolo"};
    if (sse) args.emplace_back("--sse");
    Outcome signed_out = run(args);
    EXPECT_EQ(signed_out.code, 0) << signed_out.err;
    // Exactly one, although the run asks the model twice: the warning must not be repeated for
    // each request. It is expected on standard error with --sse too, in addition to the frame.
    EXPECT_EQ(testing::count_of(signed_out.err, "[warning:mcp_needs_auth] " + notice + "\n"), 1u) << signed_out.err;
    if (sse) {
      EXPECT_NE(signed_out.out.find(R"("kind":"mcp_needs_auth")"), std::string::npos) << signed_out.out;
    }
    // The last request is the one that carries the refused call's result. Taking just that one
    // keeps requests from the earlier pass out of the check.
    const std::string sent = model_.requests().back()["body"]["messages"].dump();
    EXPECT_NE(sent.find("MCP server `docs` is unavailable (needs sign-in, which only the user can do: `pavix mcp login "
                        "docs`)"),
              std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("unknown tool"), std::string::npos) << sent;
  }

  ASSERT_EQ(run({"mcp", "login", "docs"}).code, 0);
  ASSERT_TRUE(model_
                  .set_script_json(nlohmann::json::parse(R"([
      {"blocks": [{"type": "tool_use", "id": "g1", "name": "mcp__docs__greet", "input": {"name": "Ada"}}]},
      {"text": "done"}])"))
                  .has_value());
  Outcome turn = run({"-p", "greet Ada", "--yolo"});
  EXPECT_EQ(turn.code, 0) << turn.err;
  // The script does not contain this greeting, so finding it in a request shows that the demo
  // server's tool ran and its result reached the model.
  EXPECT_NE(requests_text().find("Hello, Ada!"), std::string::npos) << requests_text();
}

TEST_F(McpSignedInSession, AnExpiredTokenIsRefreshedOnceAndSaved) {
  RefreshingServer peer;
  configure({{"docs", peer.url()}});
  ASSERT_EQ(run({"mcp", "login", "docs"}).code, 0);
  const std::string key = mcp::mcp_server_key("docs", peer.url(), {});
  // Pretend the token was received long enough ago to have expired.
  auto doc = stored();
  // Moving the receipt time back by 100 exceeds the lifetime of 60 given to the peer, so the next
  // run finds the token expired without the test having to wait.
  const auto received = doc["mcpOAuth"][key]["token_received_at"].get<std::uint64_t>() - 100;
  doc["mcpOAuth"][key]["token_received_at"] = received;
  const auto old_tokens = doc["mcpOAuth"][key]["token_response"];
  testing::write_file(credentials(), doc.dump(2));

  Outcome probe = run({"mcp", "test", "docs"});
  EXPECT_EQ(probe.code, 0) << probe.err;
  EXPECT_TRUE(probe.out.starts_with("\u2713 docs ready, 1 tool(s):")) << probe.out;
  // Counted by the peer itself, so a second refresh within the same probe would show up as 2.
  EXPECT_EQ(peer.stats()["refresh_token"], 1) << peer.stats().dump();
  const auto after = stored()["mcpOAuth"][key];
  EXPECT_NE(after["token_response"]["access_token"], old_tokens["access_token"]);
  // The peer rotates refresh tokens, so the new one must be saved along with the access token;
  // keeping the old one would leave a replaced token for the next refresh.
  EXPECT_NE(after["token_response"]["refresh_token"], old_tokens["refresh_token"]);
  EXPECT_GT(after["token_received_at"].get<std::uint64_t>(), received);
  EXPECT_EQ(testing::mode_of(credentials()) & 0777, 0600u);
}

}  // namespace
}  // namespace tevra::cli
