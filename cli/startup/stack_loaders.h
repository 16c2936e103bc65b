// The skills and agent-definition phases of start-up: which roots are loaded under the
// configuration's `[skills]` and `[agents]` sections, and the warning log lines. The bootstrap
// runs them after the plugins; a space switch would run them again for another project.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/agent_defs/agent_definitions.h"
#include "core/config/config.h"
#include "core/skills/registry.h"

namespace tevra::cli {

// Enabled: every skill root with the `disabled` list (the managed root exempt) and the plugin
// skills; disabled with a managed folder: the managed root alone; else nothing. Each warning is
// logged under tevra::skills.
std::shared_ptr<const skills::SkillRegistry> load_stack_skills(const std::filesystem::path& cwd,
                                                               const std::filesystem::path& home,
                                                               const std::optional<std::filesystem::path>& managed_dir,
                                                               const config::SkillsConfig& config,
                                                               std::vector<skills::Skill> plugin_skills);

// Enabled: the four agent roots with the `disabled` list and the plugins' definitions; else
// nothing. Each warning is logged under tevra::agents.
std::shared_ptr<const agent_defs::AgentRegistry> load_stack_agents(
    const std::filesystem::path& cwd, const std::filesystem::path& home, const config::AgentsConfig& config,
    std::vector<agent_defs::AgentDefinition> plugin_agents);

}  // namespace tevra::cli
