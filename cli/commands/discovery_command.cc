/*
 * Gathers up to four groups of names and descriptions and appends them to the caller's output as
 * one text. The requested kind is checked first; then the configuration, skills and agent
 * definitions are loaded, and MCP servers are started only when their group is shown. Each group
 * becomes a list of DiscoveryListing entries that discovery_group_text lays out. The listing is
 * appended in the last step, so an error on the way leaves `output.out` as it was.
 */
#include "cli/commands/discovery_command.h"

#include <array>

#include "cli/commands/mcp_command.h"
#include "cli/startup/session_select.h"
#include "cli/startup/stack_loaders.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/base/text_fold.h"
#include "core/base/utf8.h"
#include "core/config/config_file.h"
#include "core/mcp/manager.h"
#include "core/mcp/tool_adapter.h"
#include "core/platform/paths.h"
#include "core/tools/registry.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;

// The order is the print order and also the index into `groups` in discovery_command_run, so a new
// kind needs the same position in both. The usage text spells the names out separately.
constexpr std::array<std::string_view, 4> kKinds = {"builtin", "mcp", "skill", "agent"};

// The MCP group: every tool of every server the manager started, then the servers shut down.
std::expected<std::vector<DiscoveryListing>, CliError> mcp_listings(const McpCommandPlaces& at) {
  auto config = mcp::mcp_config_load(at.home, at.cwd, at.managed, at.project_file);
  if (!config) return std::unexpected(CliError(config.error()));
  std::vector<DiscoveryListing> out;
  // With no server configured there is nothing to start or shut down, so no manager is made.
  if (config->servers.empty()) return out;
  auto manager = start_mcp_manager(*config, at, McpStartHow::kProbe);
  for (const auto& handle : mcp::mcp_manager_tools(manager)) {
    const auto* tool = dynamic_cast<const mcp::McpTool*>(handle.get());
    // Only McpTool has the server and tool names the listing needs; a handle of another type is
    // skipped.
    if (!tool) continue;
    // Tool `echo` of server `every` is listed as `mcp__every__echo`. Folding the white space keeps
    // a description of several lines on one row.
    out.push_back({"mcp__" + tool->server() + "__" + tool->tool(), base::fold_white_space(tool->description())});
  }
  // Shutting down comes after the loop because the tools are read there; the entries in `out` own
  // their strings and need no server any more.
  mcp::mcp_manager_shutdown(*manager);
  return out;
}

}  // namespace

std::string discovery_group_text(std::string_view kind, const std::vector<DiscoveryListing>& entries) {
  std::size_t width = 0;
  // The widest name sets the column, so the subtraction below cannot go under zero: with `a` and
  // `abcd` the width is 4 and `a` gets three blanks.
  for (const auto& e : entries) width = std::max(width, e.name.size());
  std::string text = std::string(kind) + " (" + std::to_string(entries.size()) + "):\n";
  for (const auto& e : entries) {
    text += "  " + e.name + std::string(width - e.name.size(), ' ') + " - " + e.description + "\n";
  }
  return text + "\n";
}

std::expected<int, CliError> discovery_command_run(const std::optional<std::string>& kind, CommandOutput& output) {
  // The kind must match exactly and is checked before anything is read or started. A wrong one is
  // a usage text with exit code 2, not a CliError.
  if (kind && std::find(kKinds.begin(), kKinds.end(), *kind) == kKinds.end()) {
    output.err += "usage: pavix discovery list [builtin|mcp|skill|agent]\n";
    return 2;
  }
  auto cwd = current_dir_string();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  auto home = platform::home_dir();
  if (!home) return std::unexpected(CliError("could not determine home"));
  auto path = config::config_toml_path();
  if (!path) return std::unexpected(CliError(path.error().to_string()));
  auto read = config::config_toml_read(*path);
  if (!read) return std::unexpected(CliError(read.error().to_string()));
  const config::Config cfg = read->value_or(config::config_builtin_default());
  McpCommandPlaces at{*home, fs::path(*cwd), std::nullopt};
  if (auto managed = platform::env_nonempty("PAVIX_MANAGED_DIR")) at.managed = fs::path(*managed);

  // A switched-off section leaves its pointer null, which later gives a group with the count 0
  // instead of an error.
  std::shared_ptr<const skills::SkillRegistry> skills;
  if (cfg.skills.enabled) skills = load_stack_skills(at.cwd, at.home, at.managed, cfg.skills, {});
  std::shared_ptr<const agent_defs::AgentRegistry> agents;
  if (cfg.agents.enabled) agents = load_stack_agents(at.cwd, at.home, cfg.agents, {});

  // Only a listing that shows the MCP group starts the servers, and not those of a project the user
  // did not trust.
  std::vector<DiscoveryListing> mcp;
  if (!kind || *kind == "mcp") {
    // The gate has to come before mcp_listings, which starts the servers it finds through `at`.
    gate_project_servers(at, output);
    auto listed = mcp_listings(at);
    if (!listed) return std::unexpected(listed.error());
    mcp = std::move(*listed);
  }

  tools::AgentToolsConfig tools_config;
  if (agents) {
    for (const auto& [name, def] : agents->agents) tools_config.agent_definitions.push_back({name, def.description});
  }
  tools_config.provider = tools::make_builtin_tool_provider();
  std::vector<DiscoveryListing> builtin;
  for (const auto& named : tools::register_agent_tools(tools_config, false)) {
    // Names with this prefix belong to the MCP group, so the built-in group leaves them out.
    if (named.name.starts_with("mcp__")) continue;
    builtin.push_back({named.name, base::fold_white_space(named.tool->description())});
  }
  std::vector<DiscoveryListing> skill_entries;
  if (skills) {
    for (const auto& [name, skill] : skills->skills) skill_entries.push_back({name, skill.description});
  }
  std::vector<DiscoveryListing> agent_entries;
  if (agents) {
    for (const auto& [name, def] : agents->agents) agent_entries.push_back({name, def.description});
  }

  // Same order as kKinds. The pointers refer to the local lists above, which live until the
  // function returns.
  const std::array<const std::vector<DiscoveryListing>*, 4> groups = {&builtin, &mcp, &skill_entries, &agent_entries};
  std::string text;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kind && *kind != kKinds[i]) continue;
    text += discovery_group_text(kKinds[i], *groups[i]);
  }
  // Descriptions come from MCP servers, skills and agent files that a repository may carry.
  output.out += terminal_text(text, output.terminal);
  return 0;
}

}  // namespace tevra::cli
