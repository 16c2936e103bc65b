// Dependency resolution for `pavix plugin install` (the order to install in, or a cycle, a
// missing plugin or a blocked cross-marketplace dependency), the search for the plugins that
// depend on one being disabled or uninstalled, and the warning printed then.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/error.h"
#include "core/plugins/loader.h"

namespace tevra::plugins {

struct DependencyContext {
  std::string root;
  std::optional<std::string> root_marketplace;
  // The declared dependencies of a plugin; nothing when the plugin cannot be found.
  std::function<std::optional<std::vector<std::string>>(const std::string& ref)> lookup;
  std::set<std::string> installed;  // enabled installed keys: need no installation
  std::set<std::string> allowed;    // marketplaces the root's marketplace accepts dependencies from
};

struct DependencyWalk {
  std::vector<std::string> order;
  std::vector<std::string> stack;
  std::set<std::string> visited;
};

// On success `walk.order` lists what to install, dependencies first, `reference` last. Failures
// are the cycle, not-found and cross-marketplace plugin errors.
std::expected<void, PluginError> resolve_plugin_dependencies(const DependencyContext& context, DependencyWalk& walk,
                                                             const std::string& reference,
                                                             const std::string& required_by);

// The names of the enabled plugins whose dependencies name `target` (as typed), in plugin order.
std::vector<std::string> plugin_dependents_find(std::span<const LoadedPlugin> plugins, std::string_view target);

// "" or " — warning: required by a, b".
std::string format_required_by_warning(std::span<const std::string> names);

}  // namespace tevra::plugins
