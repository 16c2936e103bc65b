// The MCP servers' states as the tools see them: the MCP manager implements this interface and
// tool_search reads it, so neither side needs the other's headers.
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

}  // namespace tevra::tools
