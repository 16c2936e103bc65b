// MCP in a headless session: the real executable, the scripted model service, and MCP servers
// started by node (server-everything and the test fixture) from mcp.json files in a temporary
// home and project.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/platform/process.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/pavix_run.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class McpSession : public BinaryFixture {
 protected:
  McpSession() : BinaryFixture("pavix-mcp-session") {}

  // config.toml on the fake model service; `discovery` is the [discovery] table's body.
  void config(const std::string& discovery) { write_config(discovery); }
  void script(const std::string& answers) { ASSERT_TRUE(server_.set_script_json(json::parse(answers)).has_value()); }

  testing::PavixRun run(const std::vector<std::string>& args,
                        std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                        std::string input = "") {
    testing::PavixRunOptions o;
    o.bin = PAVIX_BIN;
    o.cwd = work_;
    o.home = home_;
    o.env = std::move(env);
    o.env.emplace_back("PAVIX_MANAGED_DIR", std::nullopt);
    o.input = std::move(input);
    return testing::run_pavix(o, args);
  }

  std::string peer(std::string_view relative) {
    auto path = testing::test_peer(relative);
    if (!path) ADD_FAILURE() << path.error();
    return path ? path->string() : std::string();
  }

  // Every request body the model service received, as one text.
  std::string requests_text() const {
    std::string all;
    for (const auto& r : server_.requests()) all += r["body"].dump() + "\n";
    return all;
  }
  std::string debug_log() const { return testing::read_file(home_ / ".pavix/debug.log"); }
  std::size_t log_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ / ".pavix/mcp/logs", ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

TEST_F(McpSession, EverythingThroughToolSearch) {
  config("always_on = []\n");
  testing::write_file(home_ / ".pavix/mcp.json", json{{"servers",
                                                       {{"everything",
                                                         {{"command", "node"},
                                                          {"args", {peer(testing::kServerEverything)}},
                                                          {"trust", "always"},
                                                          {"timeout_ms", 60000}}}}}}
                                                     .dump());
  const std::string turn = R"([
      {"blocks": [{"type": "tool_use", "id": "s1", "name": "tool_search",
                   "input": {"query": "select:mcp__everything__echo,mcp__everything__get-tiny-image"}}]},
      {"blocks": [{"type": "tool_use", "id": "e1", "name": "mcp__everything__echo", "input": {"message": "hi"}},
                  {"type": "tool_use", "id": "i1", "name": "mcp__everything__get-tiny-image", "input": {}}]},
      {"text": "done"}])";
  script(turn);
  const auto cold = run({"-p", "use mcp", "--yolo"}, {{"TEVRA_LOG", "info"}});
  EXPECT_EQ(cold.code, 0) << cold.err;
  const std::string sent = requests_text();
  EXPECT_NE(sent.find("Echo: hi"), std::string::npos);
  EXPECT_TRUE(std::regex_search(sent, std::regex(R"(\[image: image/png, \d+ bytes — not displayed\])")));
  // The server's instructions are in the system prompt.
  EXPECT_NE(server_.requests().at(0)["body"].dump().find("## everything\\n# Everything Server"), std::string::npos);
  const std::string log = debug_log();
  EXPECT_NE(log.find("mcp server 'everything' ready: 13 tools"), std::string::npos) << log;
  EXPECT_NE(log.find("mcp startup complete: 13 tools exposed"), std::string::npos);
  EXPECT_NE(log.find("registered 13 MCP tool entries into the discovery registry"), std::string::npos);
  EXPECT_NE(log.find("phase=\"mcp_ready\""), std::string::npos);

  // The next session takes the tools from the cache and starts the server at first use.
  const std::size_t logs_before = log_files();
  script(turn);
  const auto warm = run({"-p", "use mcp again", "--yolo"}, {{"TEVRA_LOG", "info"}});
  EXPECT_EQ(warm.code, 0) << warm.err;
  EXPECT_NE(debug_log().find("mcp server 'everything' pending-lazy: 13 tools"), std::string::npos);
  EXPECT_EQ(testing::count_of(requests_text(), "Echo: hi"), 2u) << "answered in both sessions";
  EXPECT_EQ(log_files(), logs_before + 1) << "one process, started when first needed";
}

// Every kind of content server-everything answers with reaches the model as text, one part a
// line: an embedded text resource with its text, a binary one named with its type and size, a
// resource link with its name and address.
TEST_F(McpSession, EveryContentTypeReachesTheModel) {
  config("always_on = []\n");
  testing::write_file(home_ / ".pavix/mcp.json", json{{"servers",
                                                       {{"everything",
                                                         {{"command", "node"},
                                                          {"args", {peer(testing::kServerEverything)}},
                                                          {"trust", "always"},
                                                          {"timeout_ms", 60000}}}}}}
                                                     .dump());
  struct Case {
    std::string tool;
    json input;
    std::string pattern;  // the whole tool result, as a regular expression
  };
  const std::string uri = "demo://resource/dynamic/";
  const std::vector<Case> cases = {
      {"get-resource-reference",
       {{"resourceType", "Text"}, {"resourceId", 2}},
       "Returning resource reference for Resource 2:\nResource 2: This is a plaintext resource created at [^\n]+\n"
       "You can access this resource using the URI: " +
           uri + "text/2"},
      {"get-resource-reference",
       {{"resourceType", "Blob"}, {"resourceId", 3}},
       "Returning resource reference for Resource 3:\n\\[resource: " + uri +
           "blob/3, text/plain, \\d+ bytes — not "
           "displayed\\]\nYou can access this resource using the URI: " +
           uri + "blob/3"},
      {"get-resource-links",
       {{"count", 2}},
       "Here are 2 resource links to resources available in this server:\n\\[resource link: Blob Resource 1 \\(" + uri +
           "blob/1\\)\\]\n\\[resource link: Text Resource 2 \\(" + uri + "text/2\\)\\]"},
      {"get-tiny-image", json::object(), "[^\n]+\n\\[image: image/png, \\d+ bytes — not displayed\\]\n[^\n]+"},
  };
  std::string select = "select:";
  json calls = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    select += (i ? "," : "") + ("mcp__everything__" + cases[i].tool);
    calls.push_back({{"type", "tool_use"},
                     {"id", "r" + std::to_string(i)},
                     {"name", "mcp__everything__" + cases[i].tool},
                     {"input", cases[i].input}});
  }
  script(
      json::array({{{"blocks",
                     {{{"type", "tool_use"}, {"id", "s1"}, {"name", "tool_search"}, {"input", {{"query", select}}}}}}},
                   {{"blocks", calls}},
                   {{"text", "done"}}})
          .dump());
  const auto r = run({"-p", "show me resources", "--yolo"});
  EXPECT_EQ(r.code, 0) << r.err;
  const json last = server_.requests().back();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].input.dump());
    std::string content;
    for (const auto& m : last["body"]["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "r" + std::to_string(i))
        content = m["content"];
    }
    EXPECT_TRUE(std::regex_match(content, std::regex(cases[i].pattern))) << content;
    EXPECT_EQ(content.find("[unsupported content type]"), std::string::npos);
  }
}

TEST_F(McpSession, FixtureErrorsCrashesTimeOutsHooksAndInstall) {
  config("enabled = false\n");
  const std::string fixture = peer(testing::kMcpFixture);
  testing::write_file(
      work_ / ".pavix/mcp.json",
      json{{"servers",
            {{"fx", {{"command", "node"}, {"args", {fixture}}, {"trust", "always"}, {"timeout_ms", 60000}}},
             // Its time-out also bounds its start, which on a loaded machine takes node seconds:
             // long enough for any start, far short of the slow call below.
             // It also writes 3 MB to its standard error as it starts: its log keeps a bounded tail.
             {"fxslow",
              {{"command", "node"},
               {"args", {fixture, "--stderr-bytes", "3000000", "--record", (work_ / "fxslow.jsonl").string()}},
               {"trust", "always"},
               {"timeout_ms", 12000}}},
             {"broken", {{"command", "/no/such/program"}}}}}}
          .dump());
  testing::write_file(
      work_ / ".pavix/settings.json",
      R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "mcp_tool", "server": "fx", "tool": "ok"}]}]}})");
  script(R"([
      {"blocks": [{"type": "tool_use", "id": "a", "name": "mcp__fx__fail", "input": {}}]},
      {"blocks": [{"type": "tool_use", "id": "b", "name": "mcp__fx__ok", "input": {}}]},
      {"blocks": [{"type": "tool_use", "id": "c", "name": "mcp__fx__crash", "input": {}}]},
      {"blocks": [{"type": "tool_use", "id": "d", "name": "mcp__fx__ok", "input": {}}]},
      {"blocks": [{"type": "tool_use", "id": "e", "name": "mcp__fxslow__slow", "input": {"ms": 120000}}]},
      {"blocks": [{"type": "tool_use", "id": "f", "name": "install_mcp_server",
                   "input": {"name": "docs", "transport": "http", "url": "https://example.com/mcp"}}]},
      {"text": "done"}])");
  const auto r = run({"-p", "exercise", "--yolo", "--sse"}, {{"TEVRA_LOG", "info"}});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string sent = requests_text();
  EXPECT_NE(sent.find("server fx returned error: MCP error -32603: boom"), std::string::npos);
  EXPECT_NE(sent.find("server fx crashed: transport: call_tool crash: "), std::string::npos);
  const std::string last = server_.requests().back()["body"]["messages"].dump();
  EXPECT_EQ(testing::count_of(last, R"("content":"ok")"), 2u) << "ok ran after the error and again after the crash";
  EXPECT_NE(debug_log().find("mcp server 'fxslow' ready: 4 tools"), std::string::npos)
      << "fxslow did not start within its time-out, so its call below cannot time out:\n"
      << debug_log();
  EXPECT_NE(sent.find("MCP server fxslow call timed out after 12000ms"), std::string::npos) << r.out;
  // The call given up on is cancelled in the server too, rather than left working for nobody.
  const std::string record = testing::read_file(work_ / "fxslow.jsonl");
  bool cancelled = false;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    const json m = json::parse(line, nullptr, false);
    if (!m.is_object()) continue;
    cancelled = cancelled ||
                (m.value("method", "") == "notifications/cancelled" && m.contains("params") &&
                 m["params"].value("reason", "") == "tevra tool call timed out" && m["params"].contains("requestId"));
  }
  EXPECT_TRUE(cancelled) << record;
  std::size_t slow_logs = 0;
  for (const auto& e : fs::directory_iterator(home_ / ".pavix/mcp/logs")) {
    if (!e.path().filename().string().starts_with("fxslow-")) continue;
    ++slow_logs;
    const std::string text = testing::read_file(e.path());
    EXPECT_LE(text.size(), std::size_t{1} << 20) << e.path();
    EXPECT_NE(text.find("bytes of this server's earlier output were dropped"), std::string::npos) << e.path();
    EXPECT_NE(text.find("stderr-done\n"), std::string::npos) << "the newest output is kept: " << e.path();
  }
  EXPECT_EQ(slow_logs, 1u);
  // A server added to the user's mcp.json is started by every later session: under --yolo,
  // where nobody can be asked, the model cannot add one.
  EXPECT_NE(sent.find("permission denied: install_mcp_server changes `~/.pavix/mcp.json`"), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / ".pavix/mcp.json"));
  // The prompt hook's tool answer comes back as its message.
  EXPECT_NE(r.out.find(R"(data: {"kind":"hook_message","message":"ok"})"), std::string::npos) << r.out;

  const std::string log = debug_log();
  EXPECT_NE(log.find("mcp server 'fx' ready: 4 tools"), std::string::npos) << log;
  const std::regex broken_line(
      R"(WARN tevra::mcp: mcp server 'broken' failed: transport: spawn mcp stdio command: [^\n]* \(log: [^\n]*/\.pavix/mcp/logs/broken-\d+\.log\) - its tools are unavailable this session)");
  EXPECT_TRUE(std::regex_search(log, broken_line)) << log;
}

TEST_F(McpSession, BareBrokenConfigAndAlwaysOn) {
  config("always_on = []\n");
  testing::write_file(work_ / ".pavix/mcp.json", R"({"servers": {"broken": {"command": "/no/such/program"}}})");
  script(R"([{"text": "done", "repeat": true}])");

  const auto bare = run({"-p", "hi", "--bare"}, {{"TEVRA_LOG", "info"}});
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_FALSE(fs::exists(home_ / ".pavix/mcp")) << "--bare starts nothing";
  EXPECT_EQ(debug_log().find("tevra::mcp"), std::string::npos);

  config("always_on = [\"mcp__broken__x\"]\n");
  const auto stopped = run({"-p", "hi"});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.err, "discovery.always_on contains unknown tool: mcp__broken__x\n");

  config("always_on = []\n");
  testing::write_file(work_ / ".pavix/mcp.json", "{\"servers\": [}");
  // A headless run does not go on without the servers the user configured: it stops, naming the
  // file and where it breaks.
  const auto broken = run({"-p", "hi"});
  EXPECT_EQ(broken.code, 1) << broken.err;
  EXPECT_NE(
      broken.err.find((work_ / ".pavix/mcp.json").string() + "\n    mcp.json: expected value at line 1 column 14"),
      std::string::npos)
      << broken.err;
}

// A server that answers after the start's 3-second window goes on starting in the background; when
// discovery.always_on names one of its tools, the start waits for it (within the server's own
// time-out) instead of stopping on an "unknown tool" (one that cannot start still stops it, as
// BareBrokenConfigAndAlwaysOn shows).
TEST_F(McpSession, AlwaysOnWaitsForAServerStillStarting) {
  const std::string fixture = peer(testing::kMcpFixture);
  config("always_on = [\"read_files\", \"mcp__late__ok\"]\n");
  testing::write_file(home_ / ".pavix/mcp.json", json{{"servers",
                                                       {{"late",
                                                         {{"command", "node"},
                                                          {"args", {fixture, "--delay-init", "3500"}},
                                                          {"trust", "ask"},
                                                          {"timeout_ms", 60000}}}}}}
                                                     .dump());
  script(R"([{"blocks": [{"type": "tool_use", "id": "a", "name": "mcp__late__ok", "input": {}}]},
             {"text": "done"}])");
  const auto r = run({"-p", "hi", "--yolo"}, {{"TEVRA_LOG", "info"}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("unknown tool"), std::string::npos) << r.err;
  EXPECT_NE(debug_log().find("waiting for mcp server 'late', still starting"), std::string::npos) << debug_log();
  EXPECT_EQ(testing::count_of(server_.requests().back()["body"]["messages"].dump(), R"("content":"ok")"), 1u)
      << "the late server's tool ran";
}

TEST_F(McpSession, LineModeMcpShowsTheRows) {
  config("always_on = []\n");
  // The user's own file: a project's servers wait for a trust that piped input cannot give.
  testing::write_file(home_ / ".pavix/mcp.json", R"({"servers": {"broken": {"command": "/no/such/program"}}})");
  // The REPL's input stays open until the answer is there, then its end closes the session.
  platform::SpawnOptions options;
  options.argv = {PAVIX_BIN};
  options.cwd = work_;
  auto env = platform::current_environment();
  for (const char* name : {"HOME", "TEVRA_HOME"}) platform::set_env_entry(env, name, home_.string());
  for (const char* name : {"TEVRA_LOG", "TEVRA_TRACE_FILE", "PAVIX_MANAGED_DIR"})
    platform::set_env_entry(env, name, std::nullopt);
  platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
  options.env = std::move(env);
  options.stdin_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  const std::string line = "/mcp\n";
  ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const std::string want =
      R"(McpPickerRequest { snapshot: McpPickerSnapshot { servers: [McpServerRow { name: "broken", )"
      R"(status: Failed, tool_count: 0, trust: "ask", detail: Some("transport: spawn mcp stdio command: )";
  std::string err;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (err.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{child->stderr_fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char buf[4096];
    const ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  child->close_stdin();
  EXPECT_NE(err.find(want), std::string::npos) << err;
  auto status = child->wait(std::chrono::seconds(30));
  if (!status) status = child->kill_group();
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace tevra::cli
