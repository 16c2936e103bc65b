// The plugin loader: finds plugin folders (the managed folder's plugins, `--plugin-dir`
// folders, the installed plugins of the state file) and collects what each contributes:
// skills, slash commands (as skills), agent definitions, hooks, MCP servers and `bin` folders.
// Nothing here stops on an error; every problem becomes a warning text.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_defs/agent_definitions.h"
#include "core/hook_config/config.h"
#include "core/mcp/config.h"
#include "core/plugins/manifest.h"
#include "core/skills/registry.h"

namespace tevra::plugins {

struct PluginRoot {
  fs::path path;
  std::string origin;          // "managed", "--plugin-dir", or the installed key
  std::string qualified_name;  // name@managed, name@inline ("?@inline" when unreadable), installed key
  std::optional<std::string> name;
  bool enabled = true;
  bool managed = false;
};

// A file of a plugin (the state file, a manifest, a hooks or MCP file) that cannot be read: the
// plugin, or that part of it, is left out. Also among `warnings`.
struct PluginFileFault {
  fs::path path;
  std::string message;
  std::string plugin;  // empty for the state file
};

struct DiscoveredPlugins {
  std::vector<PluginRoot> roots;
  std::vector<std::string> warnings;
  std::vector<PluginFileFault> faults;
};

struct LoadedPlugin {
  PluginManifest manifest;
  std::string name;
  fs::path root;
  std::string origin;
  std::string qualified_name;
  bool enabled = true;
  bool managed = false;
};

struct PluginLoadResult {
  std::vector<skills::Skill> skills;
  std::vector<agent_defs::AgentDefinition> agents;
  std::vector<fs::path> bin_dirs;  // collected for whoever puts them on PATH
  std::vector<LoadedPlugin> plugins;
  std::vector<std::string> warnings;
  std::vector<PluginFileFault> faults;
  hook_config::HooksConfig hooks;
  std::map<std::string, mcp::McpServerConfig> mcp_servers;
};

// Managed roots first (by path), then the `--plugin-dir` folders as given, then the installed
// plugins in key order, disabled ones included. Only a managed name shadows another root.
DiscoveredPlugins discover_plugin_roots(const fs::path& home, std::span<const fs::path> plugin_dirs,
                                        const std::optional<fs::path>& managed_dir);

PluginLoadResult load_plugins(std::span<const PluginRoot> roots);

// The manifest's name; none when the manifest cannot be read.
std::optional<std::string> read_plugin_name(const fs::path& folder);

// Declared paths resolved in order; without a spec `<root>/<default>` when something is there.
std::vector<fs::path> component_paths(const fs::path& root, const std::optional<PathSpec>& spec,
                                      std::string_view default_subfolder);

std::string qualified_item_name(std::string_view plugin, std::string_view item);

}  // namespace tevra::plugins
