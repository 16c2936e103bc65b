/*
 * Turns the MCP manager's server statuses into rows for the picker, and asks one server to connect
 * again on demand. Each row gets its status label mapped to a picker state and its detail cut to
 * one short line; the snapshot gathers the rows and sorts them. A reconnect runs to its end before
 * the snapshot is taken, so the front end sees the state the attempt left behind.
 */
#include "core/agent/loop/mcp_services.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/mcp/manager.h"

namespace tevra::agent {
namespace {

constexpr std::string_view kTarget = log::targets::kCoreAgent;
constexpr std::size_t kDetailChars = 120;

// Length is counted in scalars, not bytes, so a multi-byte character is never split: 121
// characters become the first 120 and an ellipsis. If all lines are blank, the whole message stays
// chosen and trims to an empty string.
std::string detail_line(std::string_view message) {
  std::string_view chosen = message;
  std::size_t at = 0;
  while (at <= message.size()) {
    const std::size_t end = std::min(message.find('\n', at), message.size());
    const std::string_view line = message.substr(at, end - at);
    if (!base::trim_ws(line).empty()) {
      chosen = line;
      break;
    }
    // After the last line this passes the size, which ends the loop.
    at = end + 1;
  }
  const std::string_view trimmed = base::trim_ws(chosen);
  const std::u32string chars = base::utf8_to_scalars(trimmed);
  if (chars.size() <= kDetailChars) return std::string(trimmed);
  std::string out;
  for (std::size_t i = 0; i < kDetailChars; ++i) base::utf8_append(out, chars[i]);
  return out + "\u2026";
}

}  // namespace

McpServerRow mcp_picker_row(const mcp::McpServerStatusRow& row) {
  McpServerRow out;
  out.name = row.name;
  if (row.status == "ready" || row.status == "pending-lazy") {
    out.status = McpServerRowStatus::kConnected;
  } else if (row.status == "needs-auth") {
    out.status = McpServerRowStatus::kNeedsAuth;
  } else if (row.status == "starting") {
    out.status = McpServerRowStatus::kStarting;
  } else {
    // Labels not named above land here too, "pending" among them, so a server still waiting to
    // connect shows as failed.
    out.status = McpServerRowStatus::kFailed;
  }
  out.tool_count = row.tool_count;
  out.trust = std::string(mcp::mcp_trust_label(row.trust));
  if (row.detail) out.detail = detail_line(*row.detail);
  return out;
}

McpPickerSnapshot mcp_picker_snapshot(const mcp::McpManager* manager) {
  McpPickerSnapshot snapshot;
  if (!manager) return snapshot;
  for (const auto& row : mcp::mcp_manager_server_statuses(*manager)) snapshot.servers.push_back(mcp_picker_row(row));
  std::sort(snapshot.servers.begin(), snapshot.servers.end(),
            [](const McpServerRow& a, const McpServerRow& b) { return a.name < b.name; });
  return snapshot;
}

void reconnect_mcp_server(const std::shared_ptr<mcp::McpManager>& manager, std::string_view server,
                          const EventSender& events) {
  if (manager) {
    if (auto done = mcp::mcp_reconnect_server(*manager, server); !done) {
      TEVRA_DEBUG(kTarget, "mcp reconnect after auth did not connect", log::str("server", server),
                  log::str("error", done.error().to_string()));
    }
  }
  agent_event_forward(events, ev::McpPickerRequest{mcp_picker_snapshot(manager.get())},
                      "mcp picker request after reconnect", kTarget);
}

}  // namespace tevra::agent
