// The plugin phase of start-up: discovery, the pruning of plugins whose dependencies are not
// live, and the loading of the rest. Its result feeds the skills, agents, hooks and MCP phases.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/plugins/loader.h"

namespace tevra::cli {

// One plugin set aside because a dependency is not live.
struct DroppedPlugin {
  std::string name;
  std::string qualified_name;
  std::string dependency;
  plugins::UnsatisfiedReason reason = plugins::UnsatisfiedReason::kNotFound;
};

// The roots to load: the enabled ones whose dependencies are all live, by passes until nothing
// more is dropped; `dropped` in the order dropped.
std::vector<plugins::PluginRoot> prune_plugin_roots(std::span<const plugins::PluginRoot> roots,
                                                    std::vector<DroppedPlugin>& dropped);

// Discovers, prunes and loads; every warning and every dropped plugin is logged under
// tevra::plugins.
plugins::PluginLoadResult load_stack_plugins(const std::filesystem::path& home,
                                             std::span<const std::filesystem::path> plugin_dirs,
                                             const std::optional<std::filesystem::path>& managed_dir);

}  // namespace tevra::cli
