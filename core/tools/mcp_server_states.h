// The MCP servers' states as the tools see them: the MCP manager implements this interface and
// tool_search and the tool-call dispatcher read it, so neither side needs the other's headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::tools {

// What the MCP manager tells tool_search; absent when the agent runs without MCP servers.
class McpServerStates {
 public:
  virtual ~McpServerStates() = default;
  // The state label ("ready", "pending-lazy", "failed", ...) of a started server; none when the
  // manager's table has no such server.
  virtual std::optional<std::string> server_state(std::string_view server) const = 0;
  struct Row {
    std::string name;
    std::string state;
    std::optional<std::string> detail;
  };
  // One row per configured server.
  virtual std::vector<Row> server_rows() const = 0;
};

// The row of the server whose tool `tool_name` would be ("mcp__<server>__<tool>"; of two servers
// whose names both fit, the longer); none for another name or a server not configured.
std::optional<McpServerStates::Row> mcp_server_of_tool(const McpServerStates& states, std::string_view tool_name);

// Whether a server in this state offers its tools ("ready", "pending-lazy").
bool mcp_server_offers_tools(std::string_view state);

// Why a server's tools cannot be called, for the model: "needs sign-in, which only the user can
// do: `pavix mcp login NAME`", "still starting", or the state and the first line it said
// ("failed: ...").
std::string mcp_server_unavailable_reason(const McpServerStates::Row& row);

// The tool result of a call of `tool_name` whose server is not usable (mcp_server_offers_tools
// false): the server is unavailable and why, rather than that no such tool exists.
std::string mcp_tool_unavailable_text(std::string_view tool_name, const McpServerStates::Row& row);

}  // namespace tevra::tools
