// The `/mcp` panel's browser sign-in over the real configuration files and the OAuth flow, as
// the interactive road hands it to the full-screen UI (`TuiContext::mcp_sign_in`). The panel
// runs the sign-in on a thread of its own, beside any turn; it is no command to the agent.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/mcp/config.h"
#include "ui/tui/app/mcp_sign_in.h"

namespace tevra::cli {

// The merged MCP configuration the sign-in reads: the home folder's and the working folder's
// files. With kSkip (a folder the user has not trusted) the project's own mcp.json is not read:
// a project entry is neither signed in to nor lent to a user server of the same name.
std::expected<mcp::McpConfig, std::string> mcp_sign_in_config(const std::filesystem::path& home,
                                                              const std::filesystem::path& cwd,
                                                              mcp::McpProjectFile project_file);

// The sign-in of the session in `cwd`: each preparation reads the configuration afresh (the
// home folder's as it is then) and the browser sign-in it runs gives up after 300 s.
tui::app::McpSignInLink make_mcp_sign_in_link(std::filesystem::path cwd, mcp::McpProjectFile project_file);

}  // namespace tevra::cli
