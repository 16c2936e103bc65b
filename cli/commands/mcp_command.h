// `pavix mcp`: lists the configured servers with their live state, shows one, probes one, adds
// one (from options, a short wizard or a JSON object), removes one, and clears the tool-schema
// cache. The MCP client does the work; this owns the steps and every line printed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "core/mcp/config.h"

namespace tevra::mcp {
class McpManager;
}

namespace tevra::cli {

// Runs `list`, `get`, `test`, `add`, `add-json`, `remove`, `login`, `logout` and `reload`; the
// texts go to `out` (the sign-in's progress lines go to standard output at once).
RunResult run_mcp_command(const McpArgs& args, CommandOutput& out);

// Where the command works: the home folder, the current folder and the managed folder, and
// whether the project's own mcp.json is read (not in a folder the user did not trust; its servers
// are then `withheld`).
struct McpCommandPlaces {
  std::filesystem::path home;
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> managed;
  mcp::McpProjectFile project_file = mcp::McpProjectFile::kRead;
  std::vector<std::string> withheld;
};

// Before a command starts servers: the folder-trust decision (subcommand_folder_trust), and with
// the project's entries withheld, `at` reads no project mcp.json and names the servers left out.
void gate_project_servers(McpCommandPlaces& at, CommandOutput& out);

// How a subcommand starts the manager. Both wait for every server within its own time-out (the
// subcommands exist to show the state, and a server still starting would show nothing). Showing
// (`list`, `get`) reads and writes the schema cache as a session does; probing (`test`,
// `reload`, `add --verify`) connects a server even when the cache knows its tools.
enum class McpStartHow { kShow, kProbe };

// The manager over `config` with secrets.env's values for ${secret:NAME}.
std::shared_ptr<mcp::McpManager> start_mcp_manager(const mcp::McpConfig& config, const McpCommandPlaces& at,
                                                   McpStartHow how);

// The probe shared by `test` and `add --verify`: the server alone, started with full
// time-outs; its tools' names, or "MCP server `x` not found", "MCP server `x` is withheld: this
// folder is not trusted", "disabled", "server `x` not ready: <status> (last_error=None|Some("…"))".
std::expected<std::vector<std::string>, std::string> mcp_test_server(const McpCommandPlaces& places,
                                                                     const std::string& name);

// Text from a server, safe to print: escape sequences and control characters other than tabs
// removed (line breaks become blanks).
std::string printable_server_text(std::string_view text);

}  // namespace tevra::cli
