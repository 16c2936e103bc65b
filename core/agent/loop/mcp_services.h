// What the agent loop does with the MCP manager: the snapshot that the MCP picker shows (`/mcp`
// and after a reconnect) and the reconnect command the picker sends after a sign-in.
#pragma once

#include <memory>
#include <string_view>

#include "core/agent/vocabulary.h"

namespace tevra::mcp {
class McpManager;
struct McpServerStatusRow;
}  // namespace tevra::mcp

namespace tevra::agent {

// One row: the status label mapped to the picker's three states, the detail cut to the first
// non-blank line and 120 characters.
McpServerRow mcp_picker_row(const mcp::McpServerStatusRow& row);

// Every started server, sorted by name; empty without a manager.
McpPickerSnapshot mcp_picker_snapshot(const mcp::McpManager* manager);

// A failed, crashed or needs-auth server is set back to pending and connected, within the
// server's own time-out so that a silent server cannot hold the loop; a ready one is left as it
// is. Then the snapshot goes to the front end as McpPickerRequest, whatever happened.
void reconnect_mcp_server(const std::shared_ptr<mcp::McpManager>& manager, std::string_view server,
                          const EventSender& events);

}  // namespace tevra::agent
