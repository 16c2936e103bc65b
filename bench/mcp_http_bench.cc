// The streamable-HTTP transport against server-everything: the first tool call (connect,
// initialize, tools/list, one echo) over loopback HTTP to a server already listening and over
// stdio with the server spawned for it; then a steady echo call on each, beside a bare kept-alive
// core/http POST of the same body, which is the floor the transport adds to. The `connections`
// counter is how many TCP connections to the server were open after the steady calls (goal: one).
// Needs the npm test peers.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/http_client.h"
#include "core/mcp/client.h"
#include "core/mcp/http_transport.h"
#include "tests/support/testing/everything_http.h"

#ifndef PAVIX_TEST_PEERS_DIR
#error "PAVIX_TEST_PEERS_DIR must name tests/peers"
#endif

namespace {

using namespace std::chrono_literals;
using namespace tevra;

const std::string kEverythingScript = std::string(PAVIX_TEST_PEERS_DIR) +
                                      "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

mcp::WaitLimits within(std::chrono::milliseconds d) {
  mcp::WaitLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + d;
  return limits;
}

// One server for the whole run: node starts once.
testing::EverythingHttpServer* everything_http() {
  static testing::EverythingHttpServer* server = [] {
    auto* s = new testing::EverythingHttpServer(kEverythingScript);
    if (!s->start()) {
      delete s;
      return static_cast<testing::EverythingHttpServer*>(nullptr);
    }
    return s;
  }();
  return server;
}

// Established connections from this process's side to `port` (a remote port of `port`).
int connections_to(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int count = 0;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 4) == want) ++count;
  }
  return count;
}

std::expected<std::shared_ptr<mcp::McpClient>, std::string> connect_http(const std::string& url) {
  mcp::HttpTransportOptions options;
  options.url = url;
  auto client = mcp::McpClient::initialize(std::make_unique<mcp::StreamableHttpTransport>(std::move(options)),
                                           within(30s));
  if (!client) return std::unexpected(client.error().message);
  return std::move(*client);
}

// tools/list and one echo on a connected client.
std::optional<std::string> first_call(mcp::McpClient& client) {
  auto tools = client.list_tools(within(30s));
  if (!tools) return tools.error().message;
  auto echo = client.call_tool("echo", nlohmann::json{{"message", "hi"}}, within(30s));
  if (!echo) return echo.error().message;
  return std::nullopt;
}

// Times `connect` followed by tools/list and one echo; the session's end is not timed.
template <class Connect>
void time_first_calls(benchmark::State& state, Connect connect) {
  for (auto _ : state) {
    auto client = connect();
    if (!client) {
      state.SkipWithError(client.error().c_str());
      break;
    }
    if (auto failed = first_call(**client)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    state.PauseTiming();
    (*client)->close(1500ms);
    state.ResumeTiming();
  }
}

void BM_McpHttpFirstCall(benchmark::State& state) {
  auto* server = everything_http();
  if (!server) {
    state.SkipWithError("server-everything did not start");
    return;
  }
  time_first_calls(state, [&] { return connect_http(server->url()); });
}
BENCHMARK(BM_McpHttpFirstCall)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_McpStdioFirstCall(benchmark::State& state) {
  time_first_calls(state, []() -> std::expected<std::shared_ptr<mcp::McpClient>, std::string> {
    mcp::McpStdioSpec spec{"node", {kEverythingScript, "stdio"}, {}};
    auto transport = mcp::stdio_transport_start(spec, std::nullopt);
    if (!transport) return std::unexpected(transport.error().message);
    auto client = mcp::McpClient::initialize(std::move(*transport), within(30s));
    if (!client) return std::unexpected(client.error().message);
    return std::move(*client);
  });
}
BENCHMARK(BM_McpStdioFirstCall)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_McpHttpSteadyEcho(benchmark::State& state) {
  auto* server = everything_http();
  if (!server) {
    state.SkipWithError("server-everything did not start");
    return;
  }
  auto client = connect_http(server->url());
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const nlohmann::json arguments = {{"message", "hi"}};
  for (auto _ : state) {
    auto echo = (*client)->call_tool("echo", arguments, within(30s));
    if (!echo) {
      state.SkipWithError(echo.error().message.c_str());
      break;
    }
  }
  state.counters["connections"] = connections_to(server->port());
  (*client)->close(1500ms);
}
BENCHMARK(BM_McpHttpSteadyEcho)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Repetitions(3);

// The same tools/call body posted by hand on the shared client, the event stream read whole.
void BM_BareKeptAliveHttpPost(benchmark::State& state) {
  auto* server = everything_http();
  if (!server) {
    state.SkipWithError("server-everything did not start");
    return;
  }
  auto& http = http::shared_http_client();
  auto post = [&](const nlohmann::json& body, const std::string& session) {
    http::Request r("POST", server->url());
    r.header("Accept", "application/json, text/event-stream");
    r.json(body);
    if (!session.empty()) {
      r.header("Mcp-Session-Id", session);
      r.header("MCP-Protocol-Version", "2025-11-25");
    }
    return http.send(std::move(r), async::CancelToken());
  };
  auto init = post({{"jsonrpc", "2.0"},
                    {"id", 0},
                    {"method", "initialize"},
                    {"params",
                     {{"protocolVersion", "2025-11-25"},
                      {"capabilities", nlohmann::json::object()},
                      {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}},
                   "");
  if (!init || !init->header("mcp-session-id")) {
    state.SkipWithError("no session");
    return;
  }
  const std::string session(*init->header("mcp-session-id"));
  (void)post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session);
  std::int64_t id = 1;
  for (auto _ : state) {
    auto answer = post({{"jsonrpc", "2.0"},
                        {"id", id++},
                        {"method", "tools/call"},
                        {"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}}},
                       session);
    if (!answer || answer->status != 200) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.counters["connections"] = connections_to(server->port());
}
BENCHMARK(BM_BareKeptAliveHttpPost)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Repetitions(3);

}  // namespace
