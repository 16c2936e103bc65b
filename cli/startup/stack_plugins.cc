/*
 * Decides which plugins a start loads, then loads them. prune_plugin_roots reads the manifests
 * into candidates, takes those with an unmet dependency out of the live set until a pass removes
 * none, and returns the remaining enabled roots in their given order. load_stack_plugins runs
 * discovery, pruning and loading in that order, since each step works on the result of the one
 * before.
 */
#include "cli/startup/stack_plugins.h"

#include <map>
#include <set>

#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/process.h"
#include "core/plugins/refs.h"

namespace tevra::cli {
namespace {

// `root` points into the caller's span; its address identifies a dropped root when the result is
// built, so that loop must take its roots by reference.
struct Candidate {
  const plugins::PluginRoot* root;
  plugins::PluginManifest manifest;
  std::string name;
  std::string qualified;
};

}  // namespace

std::vector<plugins::PluginRoot> prune_plugin_roots(std::span<const plugins::PluginRoot> roots,
                                                    std::vector<DroppedPlugin>& dropped) {
  std::vector<Candidate> candidates;
  for (const auto& root : roots) {
    auto manifest = plugins::read_plugin_manifest(root.path);
    // Without a manifest a root is no candidate: it meets no dependency, yet if enabled it is
    // still returned, because only candidates can be dropped.
    if (!manifest) continue;
    std::string name = root.name ? *root.name : manifest->name;
    std::string qualified = root.qualified_name.starts_with("?@") ? manifest->name + "@inline" : root.qualified_name;
    candidates.push_back(Candidate{&root, std::move(*manifest), std::move(name), std::move(qualified)});
  }
  std::set<std::string> all_qualified;
  std::set<std::string> all_names;
  std::set<std::string> live;
  // A count, since plugins may share a name: with x@m and x@n live it is 2, and dropping x@m
  // leaves 1, so a bare `x` is still met.
  std::map<std::string, int> live_names;
  for (const auto& c : candidates) {
    all_qualified.insert(c.qualified);
    all_names.insert(plugins::parse_plugin_ref(c.qualified).name);
    if (c.root->enabled) {
      live.insert(c.qualified);
      ++live_names[plugins::parse_plugin_ref(c.qualified).name];
    }
  }
  std::set<const plugins::PluginRoot*> dropped_roots;
  // A drop can affect a plugin already passed: if a needs b and b needs a missing c, the order a,
  // b drops b in the first pass, a in the second, and the third changes nothing. Each repeat
  // follows a removal from `live`, so the loop ends. Plugins that need only each other stay live.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& c : candidates) {
      if (!live.contains(c.qualified)) continue;
      for (const std::string& raw : c.manifest.dependencies.refs) {
        std::string dependency = plugins::plugin_dependency_qualify(raw, c.qualified);
        bool qualified = dependency.find('@') != std::string::npos;
        // A reference with `@` must match one live plugin exactly; a bare one is met by any live
        // plugin of that name.
        bool satisfied = qualified ? live.contains(dependency) : live_names.contains(dependency);
        if (satisfied) continue;
        live.erase(c.qualified);
        std::string part = plugins::parse_plugin_ref(c.qualified).name;
        if (auto it = live_names.find(part); it != live_names.end() && --it->second <= 0) live_names.erase(it);
        // These sets also hold disabled and already dropped candidates, which is how a dependency
        // that exists but is not live differs from one not found.
        bool known = qualified ? all_qualified.contains(dependency) : all_names.contains(dependency);
        dropped.push_back(
            DroppedPlugin{c.name, c.qualified, dependency,
                          known ? plugins::UnsatisfiedReason::kNotEnabled : plugins::UnsatisfiedReason::kNotFound});
        dropped_roots.insert(c.root);
        changed = true;
        // Only the first unmet dependency is reported, so a plugin is dropped once.
        break;
      }
    }
  }
  std::vector<plugins::PluginRoot> out;
  for (const auto& root : roots) {
    if (root.enabled && !dropped_roots.contains(&root)) out.push_back(root);
  }
  return out;
}

plugins::PluginLoadResult load_stack_plugins(const std::filesystem::path& home,
                                             std::span<const std::filesystem::path> plugin_dirs,
                                             const std::optional<std::filesystem::path>& managed_dir) {
  plugins::DiscoveredPlugins discovered = plugins::discover_plugin_roots(home, plugin_dirs, managed_dir);
  for (const auto& warning : discovered.warnings) TEVRA_WARN(log::targets::kPlugins, warning);
  std::vector<DroppedPlugin> dropped;
  std::vector<plugins::PluginRoot> keep = prune_plugin_roots(discovered.roots, dropped);
  for (const auto& d : dropped) {
    TEVRA_WARN(log::targets::kPlugins,
               plugins::PluginError::unsatisfied(d.name, d.qualified_name, d.dependency, d.reason).to_string());
  }
  plugins::PluginLoadResult loaded = plugins::load_plugins(keep);
  for (const auto& warning : loaded.warnings) TEVRA_WARN(log::targets::kPlugins, warning);
  // The plugins' own programs are found by the commands the session runs.
  platform::set_command_path_dirs(loaded.bin_dirs);
  return loaded;
}

}  // namespace tevra::cli
