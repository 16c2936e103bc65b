// The MCP connection manager: one entry per started server with its state, its tools and what it
// takes to connect it again; the start that connects every enabled server at once (or takes its
// tools from the schema cache), the status and tool listings, the instructions, the shutdown,
// the connection of a server that is needed again, and one tool call. Shared by the bootstrap,
// the agent (its tools, /mcp, the reconnect command), tool_search, the hooks and `pavix mcp`.
//
// Locks: the table lock guards the server map and is held only for look-ups and the shutdown's
// take-over. Each server's `mu` guards its status, log path and connection attempt; it is never
// held across a spawn, a handshake or a wait. One connection attempt per server runs at a time;
// other callers wait for its outcome within their own deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/hooks/runner.h"
#include "core/mcp/cache.h"
#include "core/mcp/client.h"
#include "core/mcp/config.h"
#include "core/mcp/error.h"
#include "core/tools/mcp_server_states.h"
#include "core/tools/tool.h"

namespace tevra::mcp {

namespace status {
struct Pending {};
struct Ready {
  std::shared_ptr<McpClient> client;
};
struct PendingLazy {
  McpTransportSpec transport;  // connected on first use
};
struct Failed {
  std::string message;
};
struct Crashed {
  std::string message;
  bool fatal = false;  // a retry failed too: no further automatic attempt
};
struct NeedsAuth {
  std::string message;
};
}  // namespace status

using McpServerStatus = std::variant<status::Pending, status::Ready, status::PendingLazy, status::Failed,
                                     status::Crashed, status::NeedsAuth>;

// "pending", "ready", "pending-lazy", "failed", "crashed" / "crashed-retryable", "needs-auth".
// The status rows say "starting" for a pending server whose connection is under way.
std::string_view mcp_status_label(const McpServerStatus& status);
// The message of a failed, crashed or needs-auth status.
std::optional<std::string> mcp_status_detail(const McpServerStatus& status);

// One connection attempt in flight; `finished` fires when it ends, whatever the outcome.
struct ConnectAttempt {
  async::CancelToken finished;
};

struct McpServerHandle {
  // Fixed once the start has made the handle.
  std::string name;
  std::filesystem::path home;
  McpTransportSpec transport;  // as prepared: placeholders expanded, managed folder added
  std::uint64_t timeout_ms = 30000;
  McpTrust trust = McpTrust::Ask;

  // Under `mu`. The tools and instructions are known once the server has connected, which for
  // a server still starting after the start's window is later, in the background.
  mutable std::mutex mu;
  std::vector<SerializableToolSpec> tools;
  std::optional<std::string> instructions;
  bool closed = false;  // the manager has shut down
  McpServerStatus status;
  std::optional<std::filesystem::path> log_path;
  std::shared_ptr<ConnectAttempt> attempt;
  bool retry = false;         // the next attempt reconnects a crashed server
  bool sign_in_told = false;  // the user was told this server needs sign-in (mcp_take_sign_in_notices)
};

struct McpServerStatusRow {
  std::string name;
  std::optional<std::string> detail;
  std::optional<std::filesystem::path> log_path;
  std::string status;
  std::uint64_t tool_count = 0;
  McpTrust trust = McpTrust::Ask;
  bool operator==(const McpServerStatusRow&) const = default;
};

struct McpStartOptions {
  std::filesystem::path home;
  SecretLookup secrets;
  std::optional<std::filesystem::path> managed_dir;
  // Probing (`pavix mcp test`, `reload`, `add --verify`): every server gets its own time-out
  // (at least 3 s) and is connected even when the schema cache knows its tools.
  bool full_timeouts = false;
  // The subcommands that show the servers' state (`pavix mcp list`, `get`): every server gets
  // its own time-out (at least 3 s) to connect before the start returns, and the schema cache is
  // read and written as in a session.
  bool own_timeouts = false;
};

class McpManager final : public hooks::HookMcpTools,
                         public tools::McpServerStates,
                         public std::enable_shared_from_this<McpManager> {
 public:
  McpManager() = default;
  ~McpManager() override;

  // The (name, handle) pairs in name order, copied under the table lock.
  std::vector<std::pair<std::string, std::shared_ptr<McpServerHandle>>> servers() const;
  std::shared_ptr<McpServerHandle> find(std::string_view name) const;
  bool shutting_down() const;

  // hooks::HookMcpTools: `cancel` (the hook's limit) abandons the call like a time-out.
  std::expected<std::string, std::string> call_tool_text(std::string_view server, std::string_view tool,
                                                         const nlohmann::json& arguments,
                                                         const async::CancelToken& cancel) const override;
  // tools::McpServerStates
  std::optional<std::string> server_state(std::string_view server) const override;
  std::vector<Row> server_rows() const override;

 private:
  friend std::shared_ptr<McpManager> mcp_manager_start(const McpConfig&, const McpStartOptions&);
  friend void mcp_manager_shutdown(McpManager&);
  // Held only to read, copy or swap the table, never across a connect, call or wait, so taking
  // it never waits long (a plain mutex: every lock is one a thread checker can follow).
  mutable std::mutex table_mu_;
  std::map<std::string, std::shared_ptr<McpServerHandle>, std::less<>> servers_;
  bool shutting_down_ = false;
};

// Prunes old logs and cache entries, then connects every enabled server whose trust is not
// `never`, all at once, and waits for all. Never fails: problems end in a server's status. The
// servers of `config.project_servers` connect as project servers (mcp_connect_server).
std::shared_ptr<McpManager> mcp_manager_start(const McpConfig& config, const McpStartOptions& options);

// The connect step of one server (its first status, tools and instructions). A
// `project_server` (one of McpConfig::project_servers) keeps its ${secret:...} placeholders as
// written, with a warning naming it, and sees neither the variables secrets.env set (for
// ${env:...}) nor, over stdio, inherits them.
std::shared_ptr<McpServerHandle> mcp_connect_server(const std::string& name, const McpServerConfig& config,
                                                    const McpStartOptions& options, bool project_server = false);

// 3000 ms, or the larger of `timeout_ms` and 3000 for trusted `always` servers and with
// `own_timeout` (probes and the showing subcommands).
std::chrono::milliseconds mcp_connect_timeout(const McpServerConfig& config, bool own_timeout);

std::vector<McpServerStatusRow> mcp_manager_server_statuses(const McpManager& manager);
inline std::vector<McpServerStatusRow> mcp_manager_status_snapshot(const McpManager& manager) {
  return mcp_manager_server_statuses(manager);
}
// The model-facing tools of every ready or pending-lazy server, servers in name order.
std::vector<tools::ToolHandle> mcp_manager_tools(const std::shared_ptr<McpManager>& manager);
// (server, instructions) of the servers the start connected and that gave instructions.
std::vector<std::pair<std::string, std::string>> mcp_manager_server_instructions(const McpManager& manager);
// Takes every server out of the manager and closes their connections, within about 2 seconds.
void mcp_manager_shutdown(McpManager& manager);

// The warning kind of the notices below.
inline constexpr std::string_view kMcpNeedsAuthWarning = "mcp_needs_auth";
// For the user, one text per server that needs sign-in and was not named yet: "MCP server `docs`
// needs sign-in; its tools are unavailable until you run `pavix mcp login docs`". A server is
// named again only after it was usable in between.
std::vector<std::string> mcp_take_sign_in_notices(const McpManager& manager);

// The server's running client, connecting it when it is pending, pending-lazy or (once)
// crashed-retryable. `restarted` is set when a crashed server was connected again. A deadline
// or `abandon` gives the wait up: McpError Timeout, the status as it was (pending for a crash
// being retried). `cancel` likewise, as Cancelled.
struct EnsuredClient {
  std::shared_ptr<McpClient> client;
  bool restarted = false;
};
std::expected<EnsuredClient, McpError> mcp_ensure_client(McpServerHandle& handle, const WaitLimits& limits);

// The agent's reconnect: a failed, crashed or needs-auth server is set back to pending, then
// connected within its own time-out. Errors as mcp_ensure_client; an unknown name gives
// UnknownServer.
std::expected<void, McpError> mcp_reconnect_server(McpManager& manager, std::string_view name);

// One `tools/call`, for the tool adapter and the mcp_tool hooks. A connection that breaks
// marks the server crashed; a JSON-RPC error answer or an answer that is no tool result is
// McpError ToolCall and leaves the server as it was.
std::expected<McpToolResult, McpError> mcp_call_tool(const McpManager& manager, std::string_view server,
                                                     std::string_view tool, const nlohmann::json& arguments,
                                                     const WaitLimits& limits);

}  // namespace tevra::mcp
