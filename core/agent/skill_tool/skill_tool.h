// The `skill` tool: the model takes up a skill from the registry by name (or a plugin skill by
// its bare name). An inline skill is queued for the next request as a skill-instructions block;
// a fork skill runs as a sibling sub-agent whose final text is the result. The built-in tool
// provider supplies it; start-up hands it the way to start a fork's sub-agent.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent/spawner.h"
#include "core/skills/registry.h"
#include "core/tools/tool.h"

namespace tevra::tools {

struct ForkSkillRequest {
  std::string prompt;  // the rendered skill
  std::optional<std::string> model;
  std::optional<skills::EffortSetting> effort;
  std::string task_id;
};

// Starts a fork skill's sub-agent for the calling agent; nullopt when that agent has no sibling
// spawner, else the running agent's handle or the spawner's error text.
using ForkSkillSpawner =
    std::function<std::optional<std::expected<agent::AgentHandle, std::string>>(const ToolContext&, ForkSkillRequest)>;

struct SkillToolOptions {
  ForkSkillSpawner spawn_fork;  // null: no agent has a sibling spawner
  // How long a fork's sub-agent, once cancelled, is waited for to end.
  std::chrono::milliseconds fork_end_wait{10000};
};

ToolHandle make_skill_tool(SkillToolOptions options = {});

// " — did you mean: " and up to five registered names containing the trimmed query (or whose
// bare part does), in byte order; "" when none does.
std::string skill_suggestion_suffix(const skills::SkillRegistry& registry, std::string_view name);

}  // namespace tevra::tools
