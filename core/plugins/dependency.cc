/*
 * Walks a plugin's dependencies depth first to build an install order, and also looks the other
 * way for the plugins that need a given one. The recursion shares one walk: the stack holds the
 * current path, the visited set what has been entered, and the order grows as each plugin's
 * dependencies finish.
 */
#include "core/plugins/dependency.h"

#include <algorithm>

namespace tevra::plugins {

std::expected<void, PluginError> resolve_plugin_dependencies(const DependencyContext& context, DependencyWalk& walk,
                                                             const std::string& reference,
                                                             const std::string& required_by) {
  // The root is exempt, so asking for an already installed plugin still resolves it.
  if (reference != context.root && context.installed.contains(reference)) return {};
  PluginRef ref = parse_plugin_ref(reference);
  // Compared with the root's marketplace at every depth, not with that of the requiring plugin.
  if (ref.marketplace != context.root_marketplace) {
    if (!ref.marketplace || !context.allowed.contains(*ref.marketplace)) {
      return std::unexpected(PluginError::cross_marketplace(reference, required_by));
    }
  }
  // Must come before the visited check, as plugins on the stack are visited too: with a needing b
  // and b needing a, the chain is a, b, a.
  if (std::find(walk.stack.begin(), walk.stack.end(), reference) != walk.stack.end()) {
    std::vector<std::string> chain = walk.stack;
    chain.push_back(reference);
    return std::unexpected(PluginError::cycle(std::move(chain)));
  }
  // A shared dependency reached by a second path is already in the order.
  if (walk.visited.contains(reference)) return {};
  walk.visited.insert(reference);
  auto dependencies = context.lookup ? context.lookup(reference) : std::nullopt;
  if (!dependencies) return std::unexpected(PluginError::not_found(reference, required_by));
  walk.stack.push_back(reference);
  for (const std::string& dependency : *dependencies) {
    auto resolved = resolve_plugin_dependencies(context, walk, plugin_dependency_qualify(dependency, reference),
                                                reference);
    if (!resolved) return resolved;
  }
  walk.stack.pop_back();
  walk.order.push_back(reference);
  return {};
}

std::vector<std::string> plugin_dependents_find(std::span<const LoadedPlugin> plugins, std::string_view target) {
  std::string target_name = parse_plugin_ref(target).name;
  std::vector<std::string> out;
  for (const LoadedPlugin& plugin : plugins) {
    if (!plugin.enabled || plugin.qualified_name == target) continue;
    bool depends = std::any_of(plugin.manifest.dependencies.refs.begin(), plugin.manifest.dependencies.refs.end(),
                               [&](const std::string& dependency) {
                                 std::string full = plugin_dependency_qualify(dependency, plugin.qualified_name);
                                 // A reference with a marketplace must equal the whole target; one
                                 // without is compared with the target's bare name.
                                 return full.find('@') != std::string::npos ? full == target : full == target_name;
                               });
    if (depends) out.push_back(plugin.name);
  }
  return out;
}

std::string format_required_by_warning(std::span<const std::string> names) {
  if (names.empty()) return {};
  std::string out = " — warning: required by ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace tevra::plugins
