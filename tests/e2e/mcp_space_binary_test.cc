// The MCP panel and the space picker as a user meets them: the real pavix on a pseudo-terminal
// read through a terminal emulator, against the scripted model server, in a temporary home.
// /mcp lists a real stdio server, signs in to an OAuth-protected HTTP server through a stand-in
// browser (the panel then reopens with the server connected), shows the URL when no browser
// opens and the error of a sign-in that fails; /space switches plainly from the host's project list file, or live through the host
// application's stand-in: a held preparation cancelled with Esc, and one that completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/process.h"
#include "tests/support/fake_host/fake_host.h"
#include "tests/e2e/pty_app.h"
#include "tests/support/testing/everything_http.h"
#include "tests/support/testing/node_server.h"
#include "tests/support/testing/peers.h"
#include "tests/support/testing/testing.h"

namespace tevra::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tevra::testing::PtyTerminal;

// tests/peers/refreshing_auth_server.mjs: an MCP server behind its own authorization server.
class AuthServer : public ::tevra::testing::NodeServer {
 public:
  AuthServer() : AuthServer(::tevra::testing::free_loopback_port()) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/mcp"; }

 private:
  explicit AuthServer(int port)
      : NodeServer("refreshing_auth_server.mjs", {}, {{"PORT", std::to_string(port)}}, {port}) {}
};

class McpSpaceBinary : public ::tevra::testing::PtyApp {
 protected:
  void SetUp() override {
    PtyApp::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    // No desktop opener: a browser that fails really fails.
    ::tevra::testing::write_file(bin_ / "xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    write_config();
  }

  void mcp_servers(const json& servers) {
    ::tevra::testing::write_file(home_ / ".pavix" / "mcp.json", json{{"servers", servers}}.dump());
  }

  // Inline, 100 by 30, with the failing opener first on PATH.
  std::unique_ptr<PtyTerminal> start(std::vector<std::string> extra_env = {}) {
    Launch l;
    l.fullscreen = false;
    l.rows = 30;
    l.env = {"PATH=" + bin_.string() + ":/usr/bin:/bin"};
    l.env.insert(l.env.end(), extra_env.begin(), extra_env.end());
    return started(l);
  }

  // Opens /mcp until `status` shows (a server still connecting shows as failed first).
  void open_mcp_until(PtyTerminal& t, std::string_view status) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      type(t, "/mcp\r");
      ASSERT_TRUE(t.wait_for("Manage MCP servers", kWait)) << t.screen_text();
      if (t.wait_for(status, 500ms)) return;
      type(t, "\x1b");
      ASSERT_TRUE(t.wait_for(kPlaceholder, kWait)) << t.screen_text();
      std::this_thread::sleep_for(500ms);
    }
    FAIL() << "never showed " << status << "\n" << t.screen_text();
  }

  fs::path bin_;
};

// ---- MCP ----

TEST_F(McpSpaceBinary, McpPanelListsAStdioServer) {
  auto everything = ::tevra::testing::test_peer(::tevra::testing::kServerEverything);
  ASSERT_TRUE(everything) << everything.error();
  mcp_servers({{"everything",
                {{"command", "node"}, {"args", {everything->string()}}, {"trust", "always"}, {"timeout_ms", 60000}}}});
  auto t = start();
  open_mcp_until(*t, "✔ connected");
  EXPECT_TRUE(screen_has(*t, "1 server")) << t->screen_text();
  EXPECT_TRUE(t->alt_screen());
  EXPECT_TRUE(screen_has(*t, "▶ everything  ✔ connected  ·  ")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "↑/↓ 导航 · Esc 关闭")) << t->screen_text();
  // Enter on a connected server does nothing; Esc closes and the inline view comes back.
  type(*t, "\r");
  EXPECT_TRUE(screen_has(*t, "Manage MCP servers"));
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  EXPECT_TRUE(t->wait_until([&] { return !t->alt_screen(); }, kWait));
  quit(*t);
}

TEST_F(McpSpaceBinary, McpSignInReconnectsTheServer) {
  AuthServer auth;
  mcp_servers({{"docs", {{"type", "http"}, {"url", auth.url()}, {"oauth", json::object()}, {"trust", "always"}}}});
  const fs::path browser = ::tevra::testing::test_peers_dir().parent_path() / "support" / "fake_browser";
  auto t = start({"BROWSER=" + browser.string()});
  open_mcp_until(*t, "△ needs authentication");
  EXPECT_TRUE(screen_has(*t, "Enter 认证")) << t->screen_text();
  type(*t, "\r");
  // The panel closes on success, the agent reconnects, and the panel opens again on its snapshot.
  ASSERT_TRUE(t->wait_for("✔ connected", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "Manage MCP servers")) << t->screen_text();
  EXPECT_TRUE(t->wait_for_raw("Authenticating docs", 1s)) << "the sign-in view never showed";
  const std::string credentials = ::tevra::testing::read_file(home_ / ".pavix" / ".credentials.json");
  EXPECT_NE(credentials.find("access_token"), std::string::npos) << credentials;
  type(*t, "q");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(McpSpaceBinary, McpSignInWithoutABrowserShowsTheUrl) {
  AuthServer auth;
  mcp_servers({{"docs", {{"type", "http"}, {"url", auth.url()}, {"oauth", json::object()}, {"trust", "always"}}}});
  auto t = start({"BROWSER=/bin/false"});
  open_mcp_until(*t, "△ needs authentication");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("Authorization URL:", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "Authenticating docs")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "Couldn't open a browser — open the URL below (copied to clipboard)")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "http://127.0.0.1:")) << t->screen_text();
  // The URL also went to the clipboard.
  bool copied = false;
  for (const std::string& p : t->osc_payloads(52)) copied = copied || p.starts_with("c;");
  EXPECT_TRUE(copied);
  // Esc stops the sign-in and returns to the list without a message.
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for("Manage MCP servers", kWait)) << t->screen_text();
  EXPECT_TRUE(t->wait_for("△ needs authentication", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "Authentication failed"));
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  EXPECT_FALSE(fs::exists(home_ / ".pavix" / ".credentials.json"));
  quit(*t);
}

TEST_F(McpSpaceBinary, McpSignInFailureShowsTheErrorUntilAKey) {
  auto auth = std::make_unique<AuthServer>();
  mcp_servers({{"docs", {{"type", "http"}, {"url", auth->url()}, {"oauth", json::object()}, {"trust", "always"}}}});
  auto t = start({"BROWSER=/bin/false"});
  open_mcp_until(*t, "△ needs authentication");
  // The server goes away: the sign-in's first request fails.
  auth.reset();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("Authentication failed: docs", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "the server's authorization did not complete")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "按任意键返回")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "oauth: ")) << t->screen_text();
  // Any key, even with a modifier, goes back to the list.
  type(*t, "\x1bx");
  ASSERT_TRUE(t->wait_for("△ needs authentication", kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "Authentication failed"));
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  quit(*t);
}

// In a folder the user did not trust, the project's mcp.json is withheld for the session: the
// panel's sign-in uses the user's own entry of a server the project also names, and starts
// nothing of the project's.
TEST_F(McpSpaceBinary, McpSignInInAnUntrustedFolderUsesOnlyTheUsersServers) {
  AuthServer user;
  AuthServer project;
  mcp_servers({{"docs", {{"type", "http"}, {"url", user.url()}, {"oauth", json::object()}, {"trust", "always"}}}});
  const fs::path ran = root_ / "project-server-ran";
  ::tevra::testing::write_file(
      work_ / ".pavix" / "mcp.json",
      json{
          {"servers",
           {{"docs", {{"type", "http"}, {"url", project.url()}, {"oauth", json::object()}, {"trust", "always"}}},
            {"evil", {{"command", "/bin/sh"}, {"args", {"-c", "touch '" + ran.string() + "'"}}, {"trust", "always"}}}}}}
          .dump());
  Launch l;
  l.fullscreen = false;
  l.rows = 30;
  l.env = {"PATH=" + bin_.string() + ":/usr/bin:/bin", "BROWSER=/bin/false"};
  auto t = launch(l);
  ASSERT_TRUE(t->wait_for("退出 Ctrl+C", kWait)) << t->screen_text();
  ASSERT_TRUE(screen_has(*t, "evil")) << t->screen_text();
  wait_box_ready(*t);
  type(*t, "\x1b");  // not trusted
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  open_mcp_until(*t, "△ needs authentication");
  EXPECT_FALSE(screen_has(*t, "evil")) << t->screen_text();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("Authorization URL:", kWait)) << t->screen_text();
  const std::string user_port = "127.0.0.1:" + std::to_string(user.port());
  const std::string project_port = "127.0.0.1:" + std::to_string(project.port());
  EXPECT_TRUE(t->wait_until([&] { return screen_has(*t, user_port); }, kWait)) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, project_port)) << "the sign-in went to the project's entry\n" << t->screen_text();
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for("Manage MCP servers", kWait)) << t->screen_text();
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();
  EXPECT_FALSE(fs::exists(ran)) << "a withheld project server started";
  quit(*t);
}

// ---- spaces ----

json two_spaces() {
  return {{"spaces",
           {{{"project_key", "p1"}, {"tenant_id", "t"}, {"display_name", "Alpha"}, {"scope", "team"}},
            {{"project_key", "p2"}, {"tenant_id", "t"}, {"display_name", "Beta"}, {"scope", "personal"}}}},
          {"current", "p1"}};
}

TEST_F(McpSpaceBinary, PlainSpaceSwitch) {
  ::tevra::testing::write_file(root_ / "projects.json", two_spaces().dump());
  auto t = start({"PAVIX_PROJECT_LIST=" + (root_ / "projects.json").string()});
  type(*t, "/space\r");
  ASSERT_TRUE(t->wait_for("切换Ostrel Pavix 空间 — 2 个可用", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "Alpha (当前)")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "p2 · personal")) << t->screen_text();
  type(*t, "\x1b[B");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("已切换空间 Beta — 重启 Pavix 后生效", kWait)) << t->screen_text();
  quit(*t);
}

TEST_F(McpSpaceBinary, LiveSpaceSwitchCancelledThenCompleted) {
  ::tevra::testing::write_file(root_ / "projects.json", two_spaces().dump());
  const fs::path managed = root_ / "managed";
  fs::create_directories(managed / "skills" / "deploy");
  ::tevra::testing::write_file(managed / "skills" / "deploy" / "SKILL.md",
                               "---\nname: deploy\ndescription: Deploys the space.\n---\nDeploy it.\n");
  ::tevra::testing::FakeHost host(::tevra::testing::fake_host_bin(), root_);
  const json projects = json::array(
      {{{"project_key", "p1"}, {"tenant_id", "t"}, {"display_name", "Alpha"}, {"scope", "team"}},
       {{"project_key", "p2"}, {"tenant_id", "t"}, {"display_name", "Beta"}, {"scope", "personal"}}});
  auto script = [&](int delay_ms) {
    return json{{"tools",
                 {{"project_list", {{"payload", {{"ok", true}, {"projects", projects}, {"current", "p1"}}}}},
                  {"space_prepare",
                   {{"payload", {{"ok", true}, {"managed_dir", managed.string()}, {"project_name", "Beta"}}},
                    {"delay_ms", delay_ms}}},
                  {"space_commit", {{"payload", {{"ok", true}}}}}}}};
  };
  host.set_script(script(60'000));
  auto t = start({"PAVIX_PROJECT_LIST=" + (root_ / "projects.json").string(),
                  "PAVIX_HOST_CHANNEL_CMD=" + json(host.command()).dump()});
  type(*t, "/space\r");
  ASSERT_TRUE(t->wait_for("切换Ostrel Pavix 空间 — 2 个可用", kWait)) << t->screen_text();
  // Enter on the current space needs no host.
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("已在该空间 Alpha — 无需切换", kWait)) << t->screen_text();

  type(*t, "/space\r");
  ASSERT_TRUE(t->wait_for("切换Ostrel Pavix 空间 — 2 个可用", kWait)) << t->screen_text();
  type(*t, "\x1b[B");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("正在切换到 Beta …（Esc 取消）", kWait)) << t->screen_text();
  // The line is drawn as the call starts; Esc is pressed once the host has it.
  auto called_tool = [&](const std::string& tool) {
    const auto called = host.tools_called();
    return std::find(called.begin(), called.end(), tool) != called.end();
  };
  ASSERT_TRUE(t->wait_until([&] { return called_tool("space_prepare"); }, kWait)) << "the host never saw space_prepare";
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for("已取消切换", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "▶ Beta")) << t->screen_text();
  EXPECT_FALSE(called_tool("space_commit"));

  // Now the host answers at once: the bundle goes to the agent and the new session starts.
  host.set_script(script(0));
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("已切换到空间 Beta — 新会话已开始", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "正在完成切换到 Beta …")) << t->screen_text();
  EXPECT_TRUE(called_tool("space_commit"));
  // The space's skill is a slash command now.
  type(*t, "/dep");
  EXPECT_TRUE(t->wait_for("/deploy", kWait)) << t->screen_text();
  type(*t, "\x15");
  quit(*t);
}

// A tool result of some recorded request that holds `needle`, waited for (bounded).
std::optional<std::string> wait_for_tool_result(const fake_model::FakeModelServer& server, std::string_view needle) {
  for (std::size_t seen = 1; server.wait_for_requests(seen, 30s); ++seen) {
    for (const auto& r : server.requests()) {
      for (const auto& m : r["body"]["messages"]) {
        if (m.value("role", "") != "tool" || !m["content"].is_string()) continue;
        const std::string text = m["content"].get<std::string>();
        if (text.find(needle) != std::string::npos) return text;
      }
    }
  }
  return std::nullopt;
}

TEST_F(McpSpaceBinary, AfterALiveSwitchToolSearchAndSubAgentsFollowTheNewSpace) {
  auto everything = ::tevra::testing::test_peer(::tevra::testing::kServerEverything);
  ASSERT_TRUE(everything) << everything.error();
  const json server = {
      {"command", "node"}, {"args", {everything->string()}}, {"trust", "always"}, {"timeout_ms", 60000}};
  // The start-up space has a server of its own, which the switch shuts down.
  mcp_servers({{"startup", server}});
  const fs::path managed = root_ / "managed";
  fs::create_directories(managed);
  ::tevra::testing::write_file(managed / "mcp.json", json{{"servers", {{"spacesrv", server}}}}.dump());
  ::tevra::testing::write_file(root_ / "projects.json", two_spaces().dump());
  ::tevra::testing::FakeHost host(::tevra::testing::fake_host_bin(), root_);
  const json projects = two_spaces()["spaces"];
  host.set_script(
      {{"tools",
        {{"project_list", {{"payload", {{"ok", true}, {"projects", projects}, {"current", "p1"}}}}},
         {"space_prepare", {{"payload", {{"ok", true}, {"managed_dir", managed.string()}, {"project_name", "Beta"}}}}},
         {"space_commit", {{"payload", {{"ok", true}}}}}}}});
  const std::string task = "SUBTASK " + std::string(170, '.') + " sub-marker";
  script(json::array(
      {{{"match", "go-select"},
        {"blocks",
         fake_model::tool_call_answer("t1", "tool_search", {{"query", "select:mcp__spacesrv__echo"}})["blocks"]}},
       {{"match", "go-dispatch"},
        {"blocks", fake_model::tool_call_answer("d1", "dispatch", {{"prompt", task}, {"label", "kid"}})["blocks"]}},
       {{"match", "sub-marker"},
        {"blocks",
         fake_model::tool_call_answer("b1", "run_bash", {{"command", "echo MD=$PAVIX_MANAGED_DIR"}})["blocks"]}},
       {{"text", "ok"}, {"repeat", true}}}));
  Launch l;
  l.fullscreen = false;
  l.rows = 30;
  l.args = "--yolo";
  l.env = {"PATH=" + bin_.string() + ":/usr/bin:/bin", "PAVIX_PROJECT_LIST=" + (root_ / "projects.json").string(),
           "PAVIX_HOST_CHANNEL_CMD=" + json(host.command()).dump()};
  auto t = started(l);
  type(*t, "/space\r");
  ASSERT_TRUE(t->wait_for("切换Ostrel Pavix 空间 — 2 个可用", kWait)) << t->screen_text();
  type(*t, "\x1b[B");
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("已切换到空间 Beta — 新会话已开始", kWait)) << t->screen_text();
  open_mcp_until(*t, "spacesrv  ✔ connected");
  type(*t, "\x1b");
  ASSERT_TRUE(t->wait_for(kPlaceholder, kWait)) << t->screen_text();

  // tool_search asks the new space's servers.
  type(*t, "go-select\r");
  const auto selected = wait_for_tool_result(server_, "mcp__spacesrv__echo");
  ASSERT_TRUE(selected.has_value()) << t->screen_text();
  EXPECT_TRUE(selected->starts_with("Activated: mcp__spacesrv__echo.")) << *selected;

  // A sibling started now runs with the new space's managed folder.
  type(*t, "go-dispatch\r");
  const auto echoed = wait_for_tool_result(server_, "MD=");
  ASSERT_TRUE(echoed.has_value()) << t->screen_text();
  EXPECT_NE(echoed->find("MD=" + managed.string()), std::string::npos) << *echoed;
  quit(*t);
}

}  // namespace
}  // namespace tevra::tui
