// The manager against real servers: the test fixture (tests/peers/fixtures/mcp_fixture.mjs) and
// server-everything, started with node. A node start takes about a second, so each suite starts
// its servers once, all in one manager start, and its tests share them.
#include "core/mcp/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "core/async/join_thread.h"
#include "core/mcp/tool_adapter.h"
#include "core/mcp/transport.h"
#include "core/platform/process.h"
#include "core/mcp/test_support.h"
#include "tests/support/testing/everything_http.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::mcp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

using test_support::row_of;
using test_support::within;

// Gives "(none)" when the manager has no state for the name, so a failed comparison prints
// readable text instead of reading an empty optional.
std::string status_of(const McpManager& manager, std::string_view name) {
  return manager.server_state(name).value_or("(none)");
}

// Matches file names by the server name plus a dash, so "fx" does not pick up the logs of
// "fxfast". A directory that cannot be opened gives an empty list through the error code, not an
// exception.
std::vector<fs::path> logs_of(const fs::path& home, std::string_view server) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".pavix/mcp/logs", ec)) {
    if (e.path().filename().string().starts_with(std::string(server) + "-")) out.push_back(e.path());
  }
  return out;
}

// Waits (bounded) until the file holds `needle`.
bool file_gains(const fs::path& file, std::string_view needle, std::chrono::milliseconds limit) {
  return testing::eventually([&] { return testing::read_file(file).find(needle) != std::string::npos; }, limit);
}

// The options follow the script path on node's command line. The default trust matters for timing:
// with Always the start waits up to the server's own time-out, while with Ask it waits 3 s (see
// the ConnectTimeout test).
McpServerConfig fixture(std::vector<std::string> options, McpTrust trust = McpTrust::Always,
                        std::uint64_t timeout_ms = 60000) {
  McpServerConfig s;
  s.command = "node";
  s.args = {testing::test_peers_dir() / testing::kMcpFixture};
  s.args.insert(s.args.end(), options.begin(), options.end());
  s.trust = trust;
  s.timeout_ms = timeout_ms;
  return s;
}

// The suite setup only fills the configuration; servers are started on the first manager_for call.
// In a whole run the tests share live servers and the record file, so a test must not assume that
// a server or the file is untouched.
class FixtureServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the fixture the reason is kept for SetUp to report. Returning here leaves config_
    // empty, so no test body may run after it.
    if (auto peer = testing::test_peer(testing::kMcpFixture); !peer) {
      missing_ = peer.error();
      return;
    }
    home_ = std::make_unique<TempDir>("mcp-manager");
    record_ = home_->path() / "fx-record.jsonl";
    paged_record_ = home_->path() / "paged-record.jsonl";
    ::unsetenv("MCP_TEST_UNSET");
    // The server writes down the messages it receives, which lets the cancellation test check what
    // was really sent and not just what the client returned.
    config_.servers["fx"] = fixture({"--record", record_.string()});
    // The 1000 ms time-out is what the adapter test runs into. The connection is still given 3000
    // ms, the lower bound of the connect window.
    config_.servers["fxfast"] = fixture({}, McpTrust::Always, 1000);
    config_.servers["crashy"] = fixture({});
    // Its crash tool writes a line past the transport's limit instead of exiting.
    config_.servers["flood"] = fixture({"--flood-bytes", std::to_string(kMaxLineBytes + 8192)});
    // 3500 ms lies past the 3000 ms window of an Ask server but well inside its 20000 ms time-out.
    // With Always trust the start would wait for it and the late connection would go untested.
    config_.servers["lazyinit"] = fixture({"--delay-init", "3500"}, McpTrust::Ask, 20000);
    // One tool per page turns the four tools into four list requests. The blanks and the line end
    // around the instructions are there to show that they get trimmed.
    config_.servers["paged"] = fixture(
        {"--page-size", "1", "--record", paged_record_.string(), "--instructions", "  fixture instructions \n"});
    McpServerConfig unset;
    unset.command = "${env:MCP_TEST_UNSET}";
    config_.servers["unset"] = unset;
    McpServerConfig missing;
    missing.command = "/no/such/program";
    config_.servers["missing"] = missing;
    // This entry and "nv" below are left out for different reasons, one disabled and one never
    // trusted; the status test expects a row for neither.
    McpServerConfig off = fixture({});
    off.enabled = false;
    config_.servers["off"] = off;
    config_.servers["nv"] = fixture({}, McpTrust::Never);
    McpServerConfig http;
    // A loopback port where nothing listens: the connection is refused at once.
    http_port_ = testing::free_loopback_port();
    http.url = "http://127.0.0.1:" + std::to_string(http_port_) + "/mcp";
    config_.servers["http"] = http;
    options_.home = home_->path();
  }
  static void TearDownTestSuite() {
    // Every manager is shut down before home_ is reset, because the server logs and record files
    // live in that directory. After a failed setup the map is empty and nothing is closed.
    for (auto& [key, m] : started_) mcp_manager_shutdown(*m);
    started_.clear();
    home_.reset();
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so manager_for is not reached
    // with an empty configuration.
    if (!missing_.empty()) GTEST_FAIL() << missing_;
  }

  // A manager over the named servers. ctest runs every test in a process of its own, where only
  // what the test needs is started; a whole run of the binary shares the servers of the first
  // test, which starts them all.
  static std::shared_ptr<McpManager> manager_for(const std::vector<std::string>& names) {
    // Once the manager with all servers exists it serves every later request, whatever names are
    // asked for. It may therefore hold more servers than the caller named.
    if (auto all = started_.find("*"); all != started_.end()) return all->second;
    // The key is the names in the order given, so {"fx", "unset"} becomes "fx,unset,". The same
    // names in another order would start a second manager.
    std::string key;
    McpConfig subset;
    for (const auto& n : names) {
      key += n + ",";
      // at() throws on a name that is not configured, where operator[] would quietly add an empty
      // server entry.
      subset.servers[n] = config_.servers.at(n);
    }
    // The full set is recognised by its size alone, so the names passed in must not repeat.
    if (names.size() == config_.servers.size()) key = "*";
    // A new key yields a null pointer, which the next line fills; a known key returns the running
    // manager without another start.
    auto& slot = started_[key];
    if (!slot) slot = mcp_manager_start(subset, options_);
    return slot;
  }
  // Includes the disabled and the never-trusted entry too. Without them the count in manager_for
  // would not match and the full manager would not be stored under "*".
  static std::vector<std::string> all_names() {
    std::vector<std::string> names;
    for (const auto& [name, s] : config_.servers) names.push_back(name);
    return names;
  }

  static inline std::string missing_;
  static inline std::unique_ptr<TempDir> home_;
  static inline fs::path record_;
  static inline fs::path paged_record_;
  static inline McpConfig config_;
  static inline int http_port_ = 0;
  static inline McpStartOptions options_;
  // Holds the managers until the suite ends, so their servers outlive the test that started them.
  static inline std::map<std::string, std::shared_ptr<McpManager>> started_;
};

TEST_F(FixtureServers, StartStatusesToolsAndInstructions) {
  const auto manager_ = manager_for(all_names());
  const auto rows = mcp_manager_server_statuses(*manager_);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // Eleven entries are configured; "off" and "nv" drop out, which leaves these nine in
  // alphabetical order.
  EXPECT_EQ(names, (std::vector<std::string>{"crashy", "flood", "fx", "fxfast", "http", "lazyinit", "missing", "paged",
                                             "unset"}))
      << "disabled and never-trusted servers get no row";

  EXPECT_EQ(status_of(*manager_, "fx"), "ready");
  // Initialize answers after the 3 s connect window: the start does not give the server up, it
  // goes on connecting in the background within the server's own time-out.
  const std::string lazy_first = status_of(*manager_, "lazyinit");
  // Both answers are right: the handshake ends about half a second after the window closes, and
  // the start may have returned before or after that.
  EXPECT_TRUE(lazy_first == "starting" || lazy_first == "ready") << lazy_first;
  EXPECT_EQ(row_of(*manager_, "lazyinit")->detail, std::nullopt);
  if (lazy_first == "starting") {
    // Checked just for the starting state, since a server that is already ready has its tools
    // listed.
    EXPECT_EQ(row_of(*manager_, "lazyinit")->tool_count, 0u);
  }
  // 300 rounds of 100 ms make 30 s, longer than the server's own 20 s time-out, so a connection
  // that fails has shown its failure by the time the assertion runs.
  for (int i = 0; i < 300 && status_of(*manager_, "lazyinit") != "ready"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(status_of(*manager_, "lazyinit"), "ready") << "the background connection did not end within 30 s";
  EXPECT_GT(row_of(*manager_, "lazyinit")->tool_count, 0u);
  EXPECT_EQ(mcp_manager_tools(manager_).empty(), false);
  bool lazy_offered = false;
  // The tools are asked for again after the wait, because the list depends on which servers are
  // ready at the time of the call.
  for (const auto& tool : mcp_manager_tools(manager_))
    lazy_offered = lazy_offered || tool->name().starts_with("mcp__lazyinit__");
  EXPECT_TRUE(lazy_offered) << "its tools are offered once it is ready";

  // The command cannot be resolved, so the failure comes before any process or log exists. The
  // next server gets further and fails at the spawn.
  auto unset = row_of(*manager_, "unset");
  EXPECT_EQ(unset->status, "failed");
  EXPECT_EQ(unset->detail, "env var ${env:MCP_TEST_UNSET} not set");
  EXPECT_EQ(unset->log_path, std::nullopt);
  EXPECT_TRUE(logs_of(home_->path(), "unset").empty()) << "no process, no log";

  auto missing = row_of(*manager_, "missing");
  EXPECT_EQ(missing->status, "failed");
  EXPECT_TRUE(missing->detail->starts_with("transport: spawn mcp stdio command: ")) << *missing->detail;
  // A failed spawn still has a log path, unlike the unset variable above. The assertion is fatal
  // because the next line dereferences the path.
  ASSERT_TRUE(missing->log_path.has_value());
  EXPECT_TRUE(fs::exists(*missing->log_path));

  const auto http = row_of(*manager_, "http");
  EXPECT_EQ(http->status, "failed");
  EXPECT_TRUE(http->detail->starts_with("server http://127.0.0.1:" + std::to_string(http_port_) +
                                        " initialize failed: transport error: "))
      << *http->detail;

  auto paged = row_of(*manager_, "paged");
  EXPECT_EQ(paged->status, "ready");
  EXPECT_EQ(paged->tool_count, 4u) << "every page listed";
  EXPECT_EQ(paged->trust, McpTrust::Always);

  const auto instructions = mcp_manager_server_instructions(*manager_);
  // "paged" is the one server started with instructions; servers without them add no entry, not an
  // empty one.
  ASSERT_EQ(instructions.size(), 1u);
  EXPECT_EQ(instructions[0], (std::pair<std::string, std::string>{"paged", "fixture instructions"}));

  std::vector<std::string> tools;
  for (const auto& t : mcp_manager_tools(manager_)) tools.push_back(t->name());
  EXPECT_EQ(
      std::count_if(tools.begin(), tools.end(), [](const std::string& n) { return n.starts_with("mcp__paged__"); }), 4);
  EXPECT_EQ(
      std::count_if(tools.begin(), tools.end(), [](const std::string& n) { return n.starts_with("mcp__lazyinit__"); }),
      4)
      << "the late server's tools are offered once it is ready";

  // The listing went page by page, after the handshake this client sends.
  const std::string record = testing::read_file(paged_record_);
  // Only the first recorded line is parsed. It is compared as JSON, so the order of the keys does
  // not matter, while an extra or missing field does.
  const auto first = nlohmann::json::parse(record.substr(0, record.find('\n')));
  EXPECT_EQ(first, nlohmann::json::parse(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{
      "protocolVersion":"2025-11-25","capabilities":{},
      "clientInfo":{"name":"tevra-mcp-client","version":"0.1.0"}}})"));
  EXPECT_NE(record.find(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::string::npos);
  // With one tool per page and four tools, a request carrying cursor "3" shows that the client
  // followed the cursors to the last page.
  EXPECT_NE(record.find(R"("params":{"cursor":"3"})"), std::string::npos) << record;

  // One cache file holds the whole listing.
  const auto cached = mcp_schema_cache_read(home_->path(),
                                            mcp_schema_fingerprint(*mcp_resolve_transport(config_.servers["paged"])));
  // The cache is looked up by a fingerprint of the resolved transport, so this has to be computed
  // from the same entry the server was started with.
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->server_name, "paged");
  ASSERT_EQ(cached->schema.size(), 4u);
  // The first and last entries are checked by position, which shows that the pages were joined in
  // the order they arrived.
  EXPECT_EQ(cached->schema[3].name, "slow");
  EXPECT_EQ(cached->schema[0].read_only_hint, true);
}

TEST_F(FixtureServers, ToolCallsAndJsonRpcErrors) {
  // "unset" is included for its failed start: further down, a call to it must report the start's
  // reason.
  const auto manager_ = manager_for({"fx", "unset"});
  auto ok = mcp_call_tool(*manager_, "fx", "ok", nlohmann::json::object(), within(30s));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(mcp_content_to_text(ok->content), "ok");

  // The arguments vary on purpose in these calls: an object, null and an array are each passed
  // once to the same server.
  auto fail = mcp_call_tool(*manager_, "fx", "fail", nullptr, within(30s));
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().to_string(), "server fx returned error: MCP error -32603: boom");
  EXPECT_EQ(status_of(*manager_, "fx"), "ready") << "an error answer leaves a healthy server alone";
  auto again = mcp_call_tool(*manager_, "fx", "ok", nlohmann::json::array(), within(30s));
  ASSERT_TRUE(again.has_value()) << "the same process answers";

  auto unknown = mcp_call_tool(*manager_, "nope", "ok", nullptr, within(30s));
  EXPECT_EQ(unknown.error().to_string(), "server nope not found");
  // A server that failed at its start answers a call with the stored detail behind "crashed:",
  // whereas an unknown name gets "not found".
  auto failed = mcp_call_tool(*manager_, "unset", "ok", nullptr, within(30s));
  EXPECT_EQ(failed.error().to_string(), "server unset crashed: env var ${env:MCP_TEST_UNSET} not set");

  // The text form of the same call: the content joined to a string on success, and the error's
  // message as the unexpected value otherwise.
  EXPECT_EQ(manager_->call_tool_text("fx", "ok", nlohmann::json::object(), async::CancelToken()), "ok");
  EXPECT_EQ(manager_->call_tool_text("fx", "fail", nlohmann::json::object(), async::CancelToken()),
            std::unexpected(std::string("server fx returned error: MCP error -32603: boom")));
}

// Follows one server through ready, crashed-retryable, ready again by the next call,
// crashed-retryable, then crashed when the restart itself ends in a crash. From there a call is
// refused, and an explicit reconnect is what brings it back.
TEST_F(FixtureServers, CrashedServerIsRestartedOnce) {
  const auto manager_ = manager_for({"crashy"});
  const auto crash = [&] { return mcp_call_tool(*manager_, "crashy", "crash", nullptr, within(30s)); };
  const auto ok = [&] { return mcp_call_tool(*manager_, "crashy", "ok", nullptr, within(30s)); };
  auto first = crash();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().to_string(), "server crashy crashed: transport: call_tool crash: connection closed");
  EXPECT_EQ(status_of(*manager_, "crashy"), "crashed-retryable");
  EXPECT_EQ(row_of(*manager_, "crashy")->detail, "transport: call_tool crash: connection closed");
  // Counted after the crash, so the difference checked below comes from the restart alone. Log
  // files stand in for processes here, one for each start.
  const std::size_t logs_before = logs_of(home_->path(), "crashy").size();

  ASSERT_TRUE(ok().has_value()) << "the next call restarts it";
  EXPECT_EQ(status_of(*manager_, "crashy"), "ready");
  EXPECT_EQ(logs_of(home_->path(), "crashy").size(), logs_before + 1) << "a new log file for the new process";

  EXPECT_FALSE(crash().has_value());
  EXPECT_EQ(status_of(*manager_, "crashy"), "crashed-retryable") << "its connection was not a retry";
  // This single call does two things: it restarts the server, which uses up the retry, and then
  // crashes it. That is why the state goes to "crashed" and not back to "crashed-retryable".
  EXPECT_FALSE(crash().has_value()) << "restarted, then crashed again";
  EXPECT_EQ(status_of(*manager_, "crashy"), "crashed");
  const std::size_t logs_after = logs_of(home_->path(), "crashy").size();
  auto refused = ok();
  ASSERT_FALSE(refused.has_value());
  // The kind shows that the call was turned down for the crashed state; the unchanged log count on
  // the next line shows that no start was tried.
  EXPECT_EQ(refused.error().kind, McpError::Kind::Crashed);
  EXPECT_EQ(logs_of(home_->path(), "crashy").size(), logs_after) << "no new process";

  // The agent's reconnect starts it again.
  ASSERT_TRUE(mcp_reconnect_server(*manager_, "crashy").has_value());
  EXPECT_EQ(status_of(*manager_, "crashy"), "ready");
  EXPECT_EQ(mcp_reconnect_server(*manager_, "zzz").error().kind, McpError::Kind::UnknownServer);
}

// A server that sends a line longer than a message may be has not crashed: the model is told what
// it sent, the connection is closed, and the next call starts the server again.
TEST_F(FixtureServers, ALineOverTheLimitIsNamedNotCalledACrash) {
  const auto manager_ = manager_for({"flood"});
  // The limit is 60 s here, not 30 s, because more than 64 MiB has to pass through the pipe before
  // the client can reject the line.
  auto flooded = mcp_call_tool(*manager_, "flood", "crash", nullptr, within(60s));
  ASSERT_FALSE(flooded.has_value());
  const std::string what =
      "call_tool crash on server flood: the server sent a line longer than 67108864 bytes (64 MiB) without a line "
      "end, more than one message may hold; pavix closed its connection";
  EXPECT_EQ(flooded.error().to_string(), "transport: " + what);
  EXPECT_EQ(flooded.error().to_string().find("crashed"), std::string::npos);
  // The state is the same as after a crash, though the message avoids the word. It is this state
  // that allows the next call to start the server again.
  EXPECT_EQ(status_of(*manager_, "flood"), "crashed-retryable");
  auto ok = mcp_call_tool(*manager_, "flood", "ok", nullptr, within(30s));
  ASSERT_TRUE(ok.has_value()) << "the next call starts it again: " << ok.error().to_string();
  EXPECT_EQ(status_of(*manager_, "flood"), "ready");
}

TEST_F(FixtureServers, CancelSendsNotificationsCancelled) {
  const auto manager_ = manager_for({"fx"});
  WaitLimits limits = within(30s);
  // Cancelled once the server has the call: the cancellation meets a call in flight.
  const std::size_t recorded = testing::read_file(record_).size();
  // The token is captured as a copy, and cancelling the copy still cancels the call that was given
  // limits. The path and the offset are copied as well.
  std::thread canceller([token = limits.cancel, record = record_, recorded] {
    EXPECT_TRUE(testing::eventually([&] {
      return testing::read_file(record).find(R"("name":"slow")", recorded) != std::string::npos;
    })) << "the slow call never reached the server";
    token.cancel();
  });
  // The tool would answer after 20 s and the limit is 30 s, so an early end with the Cancelled
  // kind can come from the token alone.
  auto cancelled = mcp_call_tool(*manager_, "fx", "slow", nlohmann::json{{"ms", 20000}}, limits);
  // Joined before the first fatal assertion: leaving the test with a joinable std::thread would
  // end the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, McpError::Kind::Cancelled);
  // The call may return before the server has written the notification down, so the record is
  // polled before it is parsed.
  EXPECT_TRUE(file_gains(record_, R"("method":"notifications/cancelled")", 10s)) << testing::read_file(record_);
  // The notification names the slow call's own id.
  std::optional<std::int64_t> slow_id;
  bool named = false;
  const std::string record = testing::read_file(record_);
  // Walks the record line by line. For a last line without a line end, find gives npos, the
  // substring runs to the end of the text, and the position is set to the size, which ends the
  // loop.
  for (std::size_t at = 0; at < record.size();) {
    const std::size_t end = record.find('\n', at);
    const auto line = nlohmann::json::parse(record.substr(at, end - at));
    at = end == std::string::npos ? record.size() : end + 1;
    if (line.value("method", "") == "tools/call" && line["params"]["name"] == "slow")
      slow_id = line["id"].get<std::int64_t>();
    if (line.value("method", "") == "notifications/cancelled") {
      // slow_id holds the latest slow call seen so far. If that call had id 7, the notification
      // must carry requestId 7. Each later cancellation overwrites the result, so the last one in
      // the record decides.
      named = slow_id &&
              line["params"] == nlohmann::json{{"requestId", *slow_id}, {"reason", "tevra tool call cancelled"}};
    }
  }
  EXPECT_TRUE(named) << record;
  // A cancelled call costs the server neither its connection nor its ready state.
  EXPECT_EQ(status_of(*manager_, "fx"), "ready");
}

TEST_F(FixtureServers, AdapterAnswersAndTimesOut) {
  const auto manager_ = manager_for({"fx", "fxfast"});
  // Connected first with a generous limit: the adapter's own limit is the server's 1000 ms.
  ASSERT_TRUE(mcp_call_tool(*manager_, "fxfast", "ok", nullptr, within(30s)).has_value());
  // Made here: a server the start left pending lists no tools until the next start.
  auto slow = std::make_shared<McpTool>("fxfast", SerializableToolSpec{"slow", "Answers late.", {}, true}, manager_,
                                        McpTrust::Always);
  auto ok = std::make_shared<McpTool>("fxfast", SerializableToolSpec{"ok", "Answers ok.", {}, true}, manager_,
                                      McpTrust::Always);
  // The permission class follows the read-only hint: true gives read here, and the missing hint of
  // the "fail" tool below gives write.
  EXPECT_EQ(ok->permission_class(), protocol::PermissionClass::kRead);
  EXPECT_TRUE(ok->auto_allow());
  // Always trust allows the tool without asking, but does not extend to this wider permission.
  EXPECT_FALSE(ok->auto_allow_any_sandbox());
  EXPECT_EQ(ok->permission_subject(), "MCP server: fxfast");
  EXPECT_EQ(ok->display_label(), "mcp__fxfast__ok");
  EXPECT_EQ(ok->input_summary(nlohmann::json{{"a", 1}}), "a: 1");

  tools::ToolContext context;
  EXPECT_EQ(ok->call(nlohmann::json::object(), context).value_or("(error)"), "ok");
  // The tool is told to wait 20000 ms while the server's limit is 1000 ms, so the adapter's
  // time-out has to come first.
  auto timed_out = slow->call(nlohmann::json{{"ms", 20000}}, context);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, provider::AgentError::Kind::kTool);
  EXPECT_EQ(timed_out.error().message, "MCP server fxfast call timed out after 1000ms");
  // A call that runs out of time is not counted as a crash, so the server stays usable.
  EXPECT_EQ(status_of(*manager_, "fxfast"), "ready");

  auto fail = McpTool("fx", SerializableToolSpec{"fail", "", {}, std::nullopt}, manager_, McpTrust::Ask);
  EXPECT_EQ(fail.permission_class(), protocol::PermissionClass::kWrite);
  EXPECT_FALSE(fail.auto_allow());
  EXPECT_EQ(fail.call(nlohmann::json::object(), context).error().message,
            "server fx returned error: MCP error -32603: boom");

  // The adapter refers to its manager weakly, so a tool that outlives the manager reports the
  // shutdown and does not keep the manager alive. An empty pointer stands for that case.
  auto orphan = McpTool("fx", SerializableToolSpec{"ok", "", {}, true}, std::weak_ptr<McpManager>(), McpTrust::Ask);
  EXPECT_EQ(orphan.call(nullptr, context).error().message, "MCP manager shutting down");
}

TEST_F(FixtureServers, ProbingConnectsWhatAPlainStartLeftPending) {
  const auto manager_ = manager_for({"lazyinit"});
  McpConfig only;
  only.servers["lazyinit"] = config_.servers["lazyinit"];
  // Worked on as a copy, since options_ is shared with the managers of the other tests.
  McpStartOptions probe = options_;
  // Lifts the wait for this Ask server from 3000 ms to its own 20000 ms, enough for the handshake
  // that is delayed by 3500 ms.
  probe.full_timeouts = true;
  auto probed = mcp_manager_start(only, probe);
  EXPECT_EQ(status_of(*probed, "lazyinit"), "ready") << row_of(*probed, "lazyinit")->detail.value_or("");
  mcp_manager_shutdown(*probed);
  EXPECT_TRUE(mcp_manager_server_statuses(*probed).empty());
  // After a shutdown the table is empty, yet the error is ShuttingDown and not UnknownServer: the
  // shutdown is reported ahead of the missing name.
  EXPECT_EQ(mcp_call_tool(*probed, "lazyinit", "ok", nullptr, within(1s)).error().kind, McpError::Kind::ShuttingDown);

  // The plain start's pending server connects at first use (within the caller's limit).
  auto first_use = mcp_call_tool(*manager_, "lazyinit", "ok", nullptr, within(30s));
  ASSERT_TRUE(first_use.has_value()) << first_use.error().to_string();
  EXPECT_EQ(status_of(*manager_, "lazyinit"), "ready");
}

// Always trust waits for the server's time-out but not less than 3 s: 1000 gives 3000 and 45000
// gives 45000. Ask stays at 3 s even with 45000, unless the second argument asks for full
// time-outs.
TEST(ConnectTimeout, Rule) {
  McpServerConfig s;
  s.timeout_ms = 1000;
  EXPECT_EQ(mcp_connect_timeout(s, false), 3000ms);
  s.trust = McpTrust::Always;
  EXPECT_EQ(mcp_connect_timeout(s, false), 3000ms);
  s.timeout_ms = 45000;
  EXPECT_EQ(mcp_connect_timeout(s, false), 45000ms);
  s.trust = McpTrust::Ask;
  EXPECT_EQ(mcp_connect_timeout(s, false), 3000ms);
  EXPECT_EQ(mcp_connect_timeout(s, true), 45000ms);
}

// One manager, started in the suite setup, serves the whole suite. The host variables have to be
// set before that start, because a child process gets its environment when it is spawned.
class EverythingServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testing::test_peer(testing::kServerEverything);
    if (!peer) {
      missing_ = peer.error();
      return;
    }
    home_ = std::make_unique<TempDir>("mcp-everything");
    // Our own host variables, which the server must not see (an entry may set them itself).
    for (const char* name : {"PAVIX_HOST_CHANNEL_CMD", "PAVIX_ROUTER_CREDENTIAL_HOST_CMD", "PAVIX_ROUTER_BASE_URL",
                             "PAVIX_PROJECT_LIST", "PAVIX_PROJECT_CHANNEL_FD", "PAVIX_MANAGED_DIR"}) {
      ::setenv(name, "ours", 1);
    }
    server_.command = "node";
    server_.args = {peer->string()};
    // The same name is set to "ours" in the host, so the value the server reports tells which of
    // the two it was given.
    server_.env = {{"PAVIX_PROJECT_LIST", "/configured"}};
    server_.trust = McpTrust::Always;
    server_.timeout_ms = 60000;
    McpConfig config;
    config.servers["everything"] = server_;
    options_.home = home_->path();
    // Should reach the server as PAVIX_MANAGED_DIR, in place of the host's "ours".
    options_.managed_dir = "/managed";
    manager_ = mcp_manager_start(config, options_);
  }
  static void TearDownTestSuite() {
    // The pointer is null when the peer was missing and the setup returned early.
    if (manager_) mcp_manager_shutdown(*manager_);
    manager_.reset();
    home_.reset();
    for (const char* name : {"PAVIX_HOST_CHANNEL_CMD", "PAVIX_ROUTER_CREDENTIAL_HOST_CMD", "PAVIX_ROUTER_BASE_URL",
                             "PAVIX_PROJECT_LIST", "PAVIX_PROJECT_CHANNEL_FD", "PAVIX_MANAGED_DIR"}) {
      ::unsetenv(name);
    }
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_FAIL() << missing_;
  }

  static inline std::string missing_;
  static inline std::unique_ptr<TempDir> home_;
  static inline McpServerConfig server_;
  static inline McpStartOptions options_;
  static inline std::shared_ptr<McpManager> manager_;
};

TEST_F(EverythingServer, ColdStartCallsAndCache) {
  // The home directory is new, so no cached listing exists and the start has to connect and list
  // the tools itself.
  ASSERT_EQ(status_of(*manager_, "everything"), "ready") << row_of(*manager_, "everything")->detail.value_or("");
  EXPECT_EQ(row_of(*manager_, "everything")->tool_count, 13u);
  const auto instructions = mcp_manager_server_instructions(*manager_);
  ASSERT_EQ(instructions.size(), 1u);
  EXPECT_NE(instructions[0].second.find("Everything Server"), std::string::npos);

  auto echo = mcp_call_tool(*manager_, "everything", "echo", nlohmann::json{{"message", "hi"}}, within(30s));
  ASSERT_TRUE(echo.has_value()) << echo.error().to_string();
  EXPECT_EQ(mcp_content_to_text(echo->content), "Echo: hi");

  auto image = mcp_call_tool(*manager_, "everything", "get-tiny-image", nlohmann::json::object(), within(30s));
  ASSERT_TRUE(image.has_value());
  const std::string image_text = mcp_content_to_text(image->content);
  // An image comes back as a line of text with its type and size. The pattern leaves the byte
  // count open, so the test does not depend on the exact picture.
  EXPECT_TRUE(std::regex_search(image_text, std::regex(R"(\[image: image/png, \d+ bytes — not displayed\])")))
      << image_text;

  auto env = mcp_call_tool(*manager_, "everything", "get-env", nlohmann::json::object(), within(30s));
  ASSERT_TRUE(env.has_value());
  const std::string env_text = mcp_content_to_text(env->content);
  EXPECT_NE(env_text.find("\"PATH\""), std::string::npos);
  // The entry's own value wins over the host's "ours". The environment is printed in shortened
  // form on failure.
  EXPECT_NE(env_text.find(R"("PAVIX_PROJECT_LIST": "/configured")"), std::string::npos) << env_text.substr(0, 400);
  EXPECT_NE(env_text.find(R"("PAVIX_MANAGED_DIR": "/managed")"), std::string::npos);
  // The four host variables that neither the entry nor the options set again; their names must not
  // appear at all, not even with an empty value.
  for (const char* hidden : {"PAVIX_HOST_CHANNEL_CMD", "PAVIX_ROUTER_CREDENTIAL_HOST_CMD", "PAVIX_ROUTER_BASE_URL",
                             "PAVIX_PROJECT_CHANNEL_FD"}) {
    EXPECT_EQ(env_text.find(hidden), std::string::npos) << hidden;
  }

  // The fingerprint is both the file name and a field inside the file, so both are checked against
  // the value computed from the entry.
  const std::string fingerprint = mcp_schema_fingerprint(*mcp_resolve_transport(server_));
  const auto doc = nlohmann::json::parse(
      testing::read_file(mcp_schema_cache_dir(home_->path()) / (fingerprint + ".json")));
  EXPECT_EQ(doc["fingerprint"], fingerprint);
  EXPECT_EQ(doc["server_name"], "everything");
  EXPECT_TRUE(doc["written_at_unix"].is_number_integer());
  ASSERT_EQ(doc["schema"].size(), 13u);
  EXPECT_EQ(doc["schema"][0]["name"], "echo");
  EXPECT_EQ(doc["schema"][0]["read_only_hint"], true);

  // The next start takes the tools from the cache and starts nothing.
  const std::size_t logs = logs_of(home_->path(), "everything").size();
  McpConfig config;
  config.servers["everything"] = server_;
  // The same entry and home lead to the same fingerprint, so this start finds the file written
  // above. The first manager keeps running beside it.
  auto warm = mcp_manager_start(config, options_);
  EXPECT_EQ(status_of(*warm, "everything"), "pending-lazy");
  EXPECT_EQ(mcp_manager_tools(warm).size(), 13u);
  EXPECT_EQ(logs_of(home_->path(), "everything").size(), logs) << "no process started";
  // The first call on a pending-lazy server is what starts its process; afterwards the state is
  // "ready".
  auto lazy = mcp_call_tool(*warm, "everything", "echo", nlohmann::json{{"message", "again"}}, within(30s));
  ASSERT_TRUE(lazy.has_value()) << lazy.error().to_string();
  EXPECT_EQ(mcp_content_to_text(lazy->content), "Echo: again");
  EXPECT_EQ(status_of(*warm, "everything"), "ready");
  // This manager is local to the test and the suite teardown does not know it, so it is shut down
  // here.
  mcp_manager_shutdown(*warm);
}

// Shutting down while the table is read from another thread, with a server that never answered
// its start: the table empties once, and a second shutdown finds nothing left to close.
TEST(McpManagerShutdown, PendingServerWhileOthersReadTheTable) {
  TempDir home("mcp-shutdown-home");
  McpServerConfig silent;
  silent.command = "/bin/sh";
  // The process stays alive but does not answer the handshake, and its 30 s outlast the 3 s
  // connect window of an Ask server.
  silent.args = {"-c", "exec sleep 30"};
  silent.trust = McpTrust::Ask;
  silent.timeout_ms = 1000;
  McpConfig config;
  config.servers["silent"] = silent;
  McpStartOptions options;
  options.home = home.path();
  auto manager = mcp_manager_start(config, options);
  // Shows that the unanswered server is in the table, so the null result after the shutdown means
  // that it was removed.
  ASSERT_NE(manager->find("silent"), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  async::JoinThread reader("table-reader", [&] {
    while (!stop.load()) {
      (void)manager->servers();
      (void)manager->shutting_down();
      reads.fetch_add(1);
    }
  });
  // Locals are destroyed in reverse order, so this must be declared after the reader. The other
  // way round, the join would wait for a loop that nobody has told to stop.
  struct StopReader {
    std::atomic<bool>& stop;
    ~StopReader() { stop.store(true); }
  } stop_reader{stop};  // before the reader is joined, also when an assertion returns early
  // Waits for at least one completed read, so that the shutdown really meets a running reader. The
  // 10 s bound keeps a thread that does not start from hanging the test.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (reads.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_GT(reads.load(), 0) << "the reader thread never ran";
  mcp_manager_shutdown(*manager);
  EXPECT_TRUE(manager->shutting_down());
  EXPECT_TRUE(manager->servers().empty());
  EXPECT_EQ(manager->find("silent"), nullptr);
  // The reader is still running during this second call, since stop is set only when the test
  // leaves its scope.
  mcp_manager_shutdown(*manager);
}

// A server of the project's own mcp.json gets neither the user's secrets nor what secrets.env put
// into our environment; the user's own server gets both. The server records what it was given.
TEST(McpProjectServer, GetsNoSecrets) {
  TempDir home("mcp-secrets-home");
  testing::ScopedEnv from_file("PAVIX_MCP_TEST_SECRET", "env-s3cret");
  // The list of names is global to the process, so the guard below clears it on every way out and
  // later tests are not affected.
  platform::set_secret_env_names({"PAVIX_MCP_TEST_SECRET"});
  struct Restore {
    ~Restore() { platform::set_secret_env_names({}); }
  } restore;
  McpStartOptions options;
  options.home = home.path();
  // Knows the one name "API" and gives nothing for others, so "file-s3cret" in an output file can
  // only come from this lookup.
  options.secrets = [](std::string_view name) -> std::optional<std::string> {
    if (name == "API") return std::string("file-s3cret");
    return std::nullopt;
  };
  // Builds a shell that writes its first argument and the variable, split by a bar. After the
  // script, "sh" becomes $0 and the secret reference $1. The form ${NAME-unset} prints "unset"
  // only for a variable that is absent, so an empty one would be told apart.
  auto recorder = [&](const std::string& out) {
    McpServerConfig s;
    s.command = "/bin/sh";
    s.args = {"-c", "printf '%s|%s' \"$1\" \"${PAVIX_MCP_TEST_SECRET-unset}\" > " + out, "sh", "${secret:API}"};
    s.timeout_ms = 3000;
    return s;
  };
  auto user = mcp_connect_server("mine", recorder((home / "user.txt").string()), options);
  // The last argument marks the server as the project's own. Neither shell speaks the protocol, so
  // what counts is the file each writes, not the state of its connection.
  auto project = mcp_connect_server("repo", recorder((home / "project.txt").string()), options, true);
  EXPECT_EQ(testing::read_file(home / "user.txt"), "file-s3cret|env-s3cret");
  // The reference arrives as plain text, not replaced, and the variable is gone from the
  // environment.
  EXPECT_EQ(testing::read_file(home / "project.txt"), "${secret:API}|unset");
  EXPECT_TRUE(std::get<McpStdioSpec>(project->transport).without_secrets);

  McpServerConfig by_env;
  by_env.command = "/bin/sh";
  by_env.args = {"-c", "exit 0", "${env:PAVIX_MCP_TEST_SECRET}"};
  // The variable is set in this process, but its name is on the secret list, so for a project
  // server the reference is reported as not set.
  auto refused = mcp_connect_server("repo", by_env, options, true);
  // The status is guarded by the server's own mutex, which is held here while it is read.
  std::lock_guard lock(refused->mu);
  EXPECT_EQ(mcp_status_detail(refused->status), "env var ${env:PAVIX_MCP_TEST_SECRET} not set");
}

}  // namespace
}  // namespace tevra::mcp
