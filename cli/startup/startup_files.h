// The files a session start reads whose content the user wrote or installed: the settings layers,
// the MCP server files (user, project, local, managed), the plugins' state and their manifests,
// hooks and MCP files, the sign-in store and the trusted-folder store. Before anything of them
// takes effect, both session roads check that each one that exists can be read; what cannot is
// never dropped in silence: a headless start stops on it, an interactive one asks first.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config/file_faults.h"
#include "core/mcp/config.h"
#include "core/permissions/settings.h"

namespace tevra::mcp {
class McpManager;
}

namespace tevra::cli {

struct StartupFiles {
  std::filesystem::path home;
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> managed_dir;
  std::vector<std::filesystem::path> plugin_dirs;
  bool bare = false;  // no plugins and no MCP servers are read
  // kWithhold: the project's own files are not read into effect (an untrusted folder), so their
  // faults do not stop the start either; its deny rules still apply and are still checked.
  permissions::ProjectGrants project_grants = permissions::ProjectGrants::kApply;
  std::optional<std::string> settings_option;  // the `--settings` value, when given
};

// The MCP servers the start would start: the layered mcp.json (the project's own only when its
// grants apply) and the enabled plugins' servers, each with whether it starts (enabled, trust not
// `never`, not under `--bare`) and the tools the schema cache last saw it offer. What the settings
// checks judge `mcp_tool` hooks and rules about MCP tools by before any server runs.
// `plugin_servers`: the plugins' servers when the caller has loaded them already.
permissions::McpServersKnown configured_mcp_servers(
    const StartupFiles& files, const std::map<std::string, mcp::McpServerConfig>* plugin_servers = nullptr);

// `configured` as the started manager tells it: a running server's own tools, a server that
// failed or needs sign-in as one that does not start. Servers the manager has not (yet) connected
// keep what the files and the cache said.
permissions::McpServersKnown started_mcp_servers(permissions::McpServersKnown configured,
                                                 const mcp::McpManager* manager);

// Every file of the start that exists and cannot be read, in the order the start reads them,
// each with the reader's message (line and column where it gives one) and what the session would
// go without; and every part of a settings file (or of the `--settings` value, or of a plugin's
// hooks) that reads but cannot take effect as written: a rule or hook condition that does not
// parse, a key no reading knows, a hook that cannot run. Hooks and rules about MCP servers are
// judged by `mcp` when given, else by configured_mcp_servers.
std::vector<config::FileFault> check_startup_files(const StartupFiles& files,
                                                   const permissions::McpServersKnown* mcp = nullptr);

// Asks whether to go on without the files; none when this run cannot ask.
using FileFaultsAsker = std::function<config::FileFaultsAnswer(const std::vector<config::FileFault>&)>;

// The question in line mode on standard error, answered by a line of standard input; none unless
// standard input and standard error are terminals.
FileFaultsAsker line_file_faults_asker();

struct FileFaultsOutcome {
  bool go_on = true;
  std::string stop_text;              // when not go_on: what the start prints before it ends with exit code 1
  std::vector<std::string> accepted;  // the paths the session goes on without
};

// Nothing to settle without faults. Headless, or without `ask`, the start does not go on; else
// the answer decides. Going on prints file_faults_notice on `notices`.
FileFaultsOutcome settle_file_faults(const std::vector<config::FileFault>& faults, bool headless,
                                     const FileFaultsAsker& ask, const std::function<void(std::string_view)>& notices);

}  // namespace tevra::cli
