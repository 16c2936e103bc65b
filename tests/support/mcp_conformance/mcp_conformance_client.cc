// The client the MCP conformance suite drives: `mcp_conformance_client <server url>`, with the
// scenario in MCP_CONFORMANCE_SCENARIO. It connects over streamable HTTP with this program's own
// client, lists the tools and makes the calls the scenario waits for, then ends the session.
// The "auth/" scenarios sign in first, as `pavix mcp login` does, in a temporary home (a stand-in
// browser follows the authorization URL), and then connect with the stored token.
// Exit 0 when every step succeeded; otherwise the failure goes to standard error and exit 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/http_client.h"
#include "core/mcp/client.h"
#include "core/mcp/http_auth.h"
#include "core/mcp/http_transport.h"
#include "core/mcp/oauth/flow.h"
#include "core/platform/paths.h"

#include <filesystem>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tevra;

mcp::WaitLimits within(std::chrono::milliseconds d) {
  mcp::WaitLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + d;
  return limits;
}

int fail(const std::string& step, const std::string& why) {
  std::cerr << step << " failed: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("arguments", "usage: mcp_conformance_client <server url>");
  const char* scenario_env = std::getenv("MCP_CONFORMANCE_SCENARIO");
  const std::string scenario = scenario_env ? scenario_env : "initialize";

  mcp::HttpTransportOptions options;
  options.url = argv[argc - 1];
  std::filesystem::path home;
  if (scenario.starts_with("auth/")) {
    home = platform::temp_dir() / ("pavix-conformance-" + std::to_string(::getpid()));
    mcp::McpServerConfig server;
    server.transport = mcp::McpTransportKind::Http;
    server.url = options.url;
    server.oauth = mcp::McpOAuthConfig{};
    std::thread browser;
    mcp::McpOAuthHooks hooks;
    hooks.print = [](std::string_view) {};
    hooks.open_browser = [&](std::string_view url) -> std::expected<void, std::string> {
      // The scenario's authorization endpoint redirects at once to our callback.
      browser = std::thread([target = std::string(url)] {
        (void)http::shared_http_client().send(http::Request("GET", target).timeout(20s), {});
      });
      return {};
    };
    const async::CancelToken cancel;
    auto signed_in = mcp::mcp_oauth_login(30s, "conformance", server, home, false, "conformance", cancel, hooks);
    if (browser.joinable()) browser.join();
    if (!signed_in) return fail("sign-in", signed_in.error().to_string());
    auto authorizer = mcp::make_http_authorizer(mcp::McpHttpAuth{"conformance", home, options.url, {}});
    if (!authorizer) return fail("authorizer", authorizer.error());
    options.authorizer = std::move(*authorizer);
  }
  auto client = mcp::McpClient::initialize(std::make_unique<mcp::StreamableHttpTransport>(std::move(options)),
                                           within(20s));
  if (!client) return fail("initialize", client.error().message);
  auto tools = (*client)->list_tools(within(20s));
  if (!tools) return fail("tools/list", tools.error().message);

  nlohmann::json arguments = nlohmann::json::object();
  std::string tool;
  if (scenario == "tools_call") {
    tool = "add_numbers";
    arguments = {{"a", 5}, {"b", 3}};
  } else if (scenario == "sse-retry") {
    tool = "test_reconnection";
  }
  if (!tool.empty()) {
    auto result = (*client)->call_tool(tool, arguments, within(20s));
    if (!result) return fail("tools/call " + tool, result.error().message);
    std::cout << tool << ": " << mcp::mcp_content_to_text(result->content) << "\n";
  }
  (*client)->close(1500ms);
  if (!home.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  return 0;
}
