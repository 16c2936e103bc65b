// The install_mcp_server tool: the model adds or replaces one server in the user's own mcp.json,
// within fixed limits (trust `ask` or `never` only, no environment variables or headers, https
// or loopback http). It only writes the file: the running session does not connect the server.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/tools/tool.h"

namespace tevra::tools {

// `home` finds the user's profile folder (the platform's, when not given).
ToolHandle make_install_mcp_server_tool(std::function<std::optional<std::filesystem::path>()> home = {});

}  // namespace tevra::tools
