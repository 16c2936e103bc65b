// The MCP phase of a session's start (and of a space switch): the layered mcp.json plus the
// plugins' servers, the manager started over them with the secrets of secrets.env, the tools it
// offers and the start-up's log lines. Also what the later phases take from it: the discovery
// listings and the servers' instructions.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/discovery/registry.h"
#include "core/mcp/config.h"
#include "core/mcp/tool_adapter.h"
#include "core/tools/tool.h"

namespace tevra::mcp {
class McpManager;
}

namespace tevra::cli {

struct McpStartResult {
  std::shared_ptr<mcp::McpManager> manager;  // none without servers or with an unreadable mcp.json
  std::vector<tools::ToolHandle> tools;
  // With `gone_without`: the files (and entries) that could not be read and are not among the
  // ones the user chose to go on without; nothing was started then.
  std::vector<mcp::McpFileFault> refused;
};

// Loads mcp.json (the project's own file only with kRead), adds the plugins' servers whose names
// are free, starts the manager and logs one line per server and a closing line. Without
// `gone_without`, a file that does not parse is one warning and no MCP at all; with it, a file or
// entry that cannot be read is left out when its path is listed there, and otherwise nothing
// starts and it is returned in `refused`.
McpStartResult start_stack_mcp(const std::filesystem::path& home, const std::filesystem::path& cwd,
                               const std::optional<std::filesystem::path>& managed_dir,
                               const std::map<std::string, mcp::McpServerConfig>& plugin_servers = {},
                               mcp::McpProjectFile project_file = mcp::McpProjectFile::kRead,
                               const std::vector<std::string>* gone_without = nullptr);

// A server still starting when the start's window closed gives its tools later, in the
// background. When `tool_names` (discovery.always_on) name a tool of such a server, its start is
// waited for here, within the server's own time-out, and `result.tools` read again: a slow start
// is not a tool that does not exist. A server that failed is not waited for.
void await_named_mcp_servers(McpStartResult& result, const std::vector<std::string>& tool_names);

using mcp::mcp_discovery_listings;

}  // namespace tevra::cli
