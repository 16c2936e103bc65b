// The MCP client's own cost on a call: an echo round trip through mcp_call_tool against
// server-everything, and the same JSON-RPC exchange written and read on the server's pipes by
// hand. The difference is what the client adds (goal: under 0.2 ms). Also a warm manager start,
// where every server's tools come from the schema cache. Needs the npm test peers.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/bench_dir.h"
#include "core/mcp/manager.h"
#include "core/platform/process.h"

#ifndef PAVIX_TEST_PEERS_DIR
#error "PAVIX_TEST_PEERS_DIR must name tests/peers"
#endif

namespace {

namespace fs = std::filesystem;
using namespace tevra;

const std::string kEverything = std::string(PAVIX_TEST_PEERS_DIR) +
                                "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

mcp::McpServerConfig everything(int variant = 0) {
  mcp::McpServerConfig s;
  s.command = "node";
  // Extra arguments after the transport make each variant a cache entry of its own.
  s.args = {kEverything, "stdio"};
  // Variant 0 adds nothing, while variant 2 runs with "stdio", "--", "--". The command lines
  // differ only in how many of these they carry.
  for (int i = 0; i < variant; ++i) s.args.push_back("--");
  s.trust = mcp::McpTrust::Always;
  s.timeout_ms = 60000;
  return s;
}

// The manager is started once, ahead of the loop, so its start is not in the measured time. The
// folder is declared before the manager and therefore outlives it.
void BM_McpEchoRoundTrip(benchmark::State& state) {
  tevra::bench::BenchDir home("pavix-mcp-bench");
  mcp::McpConfig config;
  config.servers["everything"] = everything();
  mcp::McpStartOptions options;
  options.home = home.path();
  options.full_timeouts = true;
  auto manager = mcp::mcp_manager_start(config, options);
  const nlohmann::json arguments = {{"message", "hi"}};
  for (auto _ : state) {
    auto result = mcp::mcp_call_tool(*manager, "everything", "echo", arguments, mcp::WaitLimits{});
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      // Leaves the loop instead of returning, so the manager is still shut down below.
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  mcp::mcp_manager_shutdown(*manager);
}
BENCHMARK(BM_McpEchoRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Reads lines until the one holding `"id":<id>`.
bool read_reply(int fd, std::string& buffer, const std::string& id_marker) {
  for (;;) {
    // Uses up the complete lines already buffered before reading more. Lines without the marker,
    // such as notifications, are dropped, and bytes after the matching line stay in the buffer for
    // the next call. The match is a plain substring, so "id":1 would also fit "id":10; that cannot
    // mix up replies while one request at a time is outstanding and ids only grow.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      const bool found = buffer.substr(0, end).find(id_marker) != std::string::npos;
      buffer.erase(0, end + 1);
      if (found) return true;
    }
    pollfd p{fd, POLLIN, 0};
    // The 30 seconds cover one wait for data, not the whole reply: every chunk that arrives starts
    // them again. A timeout (0) and a poll error (-1) both end the read.
    if (::poll(&p, 1, 30000) != 1) return false;
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Zero means the server closed its end of the pipe, so no further line can come.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void BM_BarePipeExchange(benchmark::State& state) {
  platform::SpawnOptions options;
  options.argv = {"node", kEverything};
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(options);
  if (!child) {
    state.SkipWithError("cannot start node");
    return;
  }
  std::string buffer;
  auto send = [&](const std::string& line) {
    return ::write(child->stdin_fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  // MCP wants the initialize answer received before the initialized notification goes out, so this
  // wait cannot move below the next send.
  if (!read_reply(child->stdout_fd(), buffer, "\"id\":0")) {
    state.SkipWithError("no initialize answer");
    return;
  }
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n");
  std::int64_t id = 1;
  for (auto _ : state) {
    const std::string marker = "\"id\":" + std::to_string(id);
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}})"
         "\n");
    if (!read_reply(child->stdout_fd(), buffer, marker)) {
      state.SkipWithError("no answer");
      break;
    }
    // Moves on only after the reply was read, which keeps a single request in flight.
    ++id;
  }
  // End of input tells a stdio server to finish, so it comes before the wait.
  child->close_stdin();
  child->wait(std::chrono::seconds(5));
}
BENCHMARK(BM_BarePipeExchange)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Variants 0 to 4 give the five servers distinct command lines, hence five cache entries.
void BM_McpWarmStartFiveServers(benchmark::State& state) {
  tevra::bench::BenchDir home("pavix-mcp-bench");
  mcp::McpConfig config;
  for (int i = 0; i < 5; ++i) config.servers["everything" + std::to_string(i)] = everything(i);
  mcp::McpStartOptions options;
  options.home = home.path();
  mcp::mcp_manager_shutdown(*mcp::mcp_manager_start(config, options));  // fills the cache
  // A second start checks the cache before anything is timed: 13 tools from each of 5 servers, 65
  // in all. The 13 is tied to the installed server-everything and must follow its tool list.
  if (mcp::mcp_manager_tools(mcp::mcp_manager_start(config, options)).size() != 5 * 13) {
    state.SkipWithError("the cache does not hold every server's tools");
    return;
  }
  for (auto _ : state) {
    // The manager goes out of scope at the end of each pass, so letting go of it is timed too.
    auto manager = mcp::mcp_manager_start(config, options);
    benchmark::DoNotOptimize(mcp::mcp_manager_tools(manager));
  }
}
BENCHMARK(BM_McpWarmStartFiveServers)->Unit(benchmark::kMicrosecond);

}  // namespace
