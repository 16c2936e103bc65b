// One tool of one MCP server as a model-facing tool, "mcp__<server>__<tool>": permissions from the
// server's trust and the tool's read-only hint, and a call that runs one `tools/call` through the
// manager under the server's time-out. Holds the manager weakly, so a manager that is gone fails
// the call instead of being kept alive by the tool lists. Made by mcp_manager_tools.
#pragma once

#include <memory>
#include <string>

#include "core/discovery/registry.h"
#include "core/mcp/cache.h"
#include "core/mcp/config.h"
#include "core/tools/tool.h"

namespace tevra::mcp {

class McpManager;

class McpTool final : public tools::Tool {
 public:
  McpTool(std::string server, SerializableToolSpec spec, std::weak_ptr<McpManager> manager, McpTrust trust);

  std::string name() const override { return name_; }
  std::string description() const override { return spec_.description; }
  nlohmann::json input_schema() const override { return spec_.input_schema; }
  protocol::PermissionClass permission_class() const override;
  std::string display_label() const override { return name_; }
  bool auto_allow() const override { return trust_ == McpTrust::Always; }
  bool auto_allow_any_sandbox() const override { return false; }
  std::optional<std::string> permission_subject() const override { return "MCP server: " + server_; }
  tools::ToolCallText call(nlohmann::json input, const tools::ToolContext& context) const override;

  const std::string& server() const { return server_; }
  const std::string& tool() const { return spec_.name; }
  bool read_only() const { return spec_.read_only_hint.value_or(false); }

 private:
  std::string server_;
  SerializableToolSpec spec_;
  std::string name_;
  std::weak_ptr<McpManager> manager_;
  McpTrust trust_;
};

// The discovery registry's entries for MCP tools (tools that are no MCP tool are skipped).
std::vector<discovery::McpToolListing> mcp_discovery_listings(const std::vector<tools::ToolHandle>& tools);

}  // namespace tevra::mcp
