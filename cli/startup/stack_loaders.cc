/*
 * Turns the skills and agents settings into registries that callers share read-only. Each function
 * starts from an empty registry, replaces its contents when the settings let something load, logs
 * the warnings that came with it and returns it. A section that is off therefore gives an empty
 * registry, not a null pointer.
 */
#include "cli/startup/stack_loaders.h"

#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/skills/loader.h"

namespace tevra::cli {

namespace fs = std::filesystem;

std::shared_ptr<const skills::SkillRegistry> load_stack_skills(const fs::path& cwd, const fs::path& home,
                                                               const std::optional<fs::path>& managed_dir,
                                                               const config::SkillsConfig& config,
                                                               std::vector<skills::Skill> plugin_skills) {
  auto registry = std::make_shared<skills::SkillRegistry>();
  // How many roots the `disabled` list does not reach: 1 with a managed folder, whose root
  // skill_roots puts first, else 0.
  const std::size_t exempt = managed_dir ? 1 : 0;
  if (config.enabled) {
    const auto roots = skills::skill_roots(cwd, home, managed_dir);
    *registry = skills::load_skills(roots, config.disabled, exempt, std::move(plugin_skills));
  } else if (managed_dir) {
    // The list is still built by skill_roots, so the managed root is the same path as when skills
    // are enabled; the plugin skills are dropped here.
    const fs::path managed_root = skills::skill_roots(cwd, home, managed_dir).front();
    *registry = skills::load_skills(std::span(&managed_root, 1), config.disabled, exempt, {});
  }
  for (const auto& w : registry->warnings) TEVRA_WARN(log::targets::kSkills, w);
  return registry;
}

std::shared_ptr<const agent_defs::AgentRegistry> load_stack_agents(
    const fs::path& cwd, const fs::path& home, const config::AgentsConfig& config,
    std::vector<agent_defs::AgentDefinition> plugin_agents) {
  auto registry = std::make_shared<agent_defs::AgentRegistry>();
  if (config.enabled) {
    const auto roots = agent_defs::agent_definition_roots(cwd, home);
    *registry = agent_defs::load_plugin_agents(roots, config.disabled, std::move(plugin_agents));
  }
  for (const auto& w : registry->warnings) TEVRA_WARN(log::targets::kAgents, w);
  return registry;
}

}  // namespace tevra::cli
