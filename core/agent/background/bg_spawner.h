// The one maker of sub-agents: siblings, supervised workers and forked skills, each an agent of
// its own with a configuration cloned from the main agent's start-up snapshot, its own session
// log and (by default) its own task log. Start-up builds it through install_background_agents.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_config.h"
#include "core/agent/loop/agent_loop.h"
#include "core/agent/background/background_agents.h"
#include "core/config/config.h"
#include "core/provider/factory.h"
#include "core/agent/skill_tool/skill_tool.h"

namespace tevra::agent::background {

// A model name resolved for a named agent: the provider that serves it and whether it takes
// images.
struct ResolvedModel {
  std::shared_ptr<const provider::ModelProvider> provider;
  bool supports_images = true;
  config::Profile profile;  // the one the provider was built from
};
// Resolves a model name through the built-in models, custom models and profiles; the error is
// the whole display text ("agent model `m` was not found in ...").
using ModelResolver = std::function<std::expected<ResolvedModel, std::string>(std::string_view model)>;

// "agent model `{m}` was not found in builtin, custom, or profiles (...)".
std::string agent_model_not_found_text(std::string_view model);

// Resolution over a copy of the configuration file's record: a built-in model id, then a custom
// model's id (each made the active model and resolved), then a profile's name, then the first
// profile (by name) whose model it is.
ModelResolver make_config_model_resolver(config::Config config, provider::FactoryEnv env);

struct BgSpawnerOptions {
  std::shared_ptr<const provider::ModelProvider> provider;
  fs::path sessions_root;
  ModelResolver resolve_model;  // null: the spawner's provider serves every model name
  bool record_tasks = true;     // false: sub-agents write no task log (tests)
};

class BgSpawner final : public SiblingSpawner {
 public:
  // `snapshot` and `settings` are the main agent's as start-up built them, taken before the
  // spawner was stored into the configuration.
  BgSpawner(BgSpawnerOptions options, agent::AgentConfig snapshot, agent::AgentLoopSettings settings,
            std::shared_ptr<BackgroundHub> hub);

  std::shared_ptr<ParentCommandSlot> parent_command_slot() const override { return hub_->parent_commands; }
  std::expected<SpawnedSibling, std::string> spawn_sibling(std::vector<provider::Message> history, std::string prompt,
                                                           std::string task_id,
                                                           std::optional<ParentTraceLink> parent_link) override;
  std::expected<SpawnedSibling, std::string> spawn_supervised_sibling(std::vector<provider::Message> history,
                                                                      std::string prompt, std::string task_id,
                                                                      std::optional<ParentTraceLink> parent_link,
                                                                      std::optional<SupervisedAgentSpec> spec) override;
  std::expected<SpawnedSibling, std::string> spawn_fork_skill(std::string body, std::optional<std::string> model,
                                                              std::optional<protocol::EffortOverride> effort,
                                                              std::string task_id,
                                                              std::optional<ParentTraceLink> parent_link) override;

  // The live configuration slot's write: agents spawned from now on start from `config` and
  // `settings` (the main agent's after a space switch).
  void refresh(const agent::AgentConfig& config, const agent::AgentLoopSettings& settings);

 private:
  enum class Kind { kSibling, kSupervised, kForkSkill };
  struct Child {
    agent::AgentConfig config;
    agent::AgentLoopSettings settings;
    std::shared_ptr<const provider::ModelProvider> provider;
  };
  Child child(Kind kind, std::vector<provider::Message> history, const std::string& task_id);
  // Runs the child on `model` (resolved when the spawner can resolve models).
  std::expected<void, std::string> use_model(Child& c, const std::string& model) const;
  void forget_own_handles();
  std::expected<SpawnedSibling, std::string> start(Child c, const std::string& task_id,
                                                   task_log::TaskRecording recording);

  BgSpawnerOptions options_;
  mutable std::shared_mutex snapshot_mu_;
  agent::AgentConfig snapshot_;        // guarded by snapshot_mu_
  agent::AgentLoopSettings settings_;  // guarded by snapshot_mu_
  std::shared_ptr<BackgroundHub> hub_;
};

// The skill tool's start of a fork skill: the calling agent's sibling spawner (none in a sub-agent
// or a session without a log), with no parent trace link.
std::optional<std::expected<agent::AgentHandle, std::string>> spawn_fork_skill_for(const tools::ToolContext& ctx,
                                                                                   tools::ForkSkillRequest request);

// What start-up hands over besides the main agent's configuration and settings.
struct BackgroundAgentsDeps {
  std::shared_ptr<const provider::ModelProvider> provider;
  fs::path sessions_root;
  std::vector<AgentDefinition> agents;
  ModelResolver resolve_model;
  bool record_tasks = true;
  // Leaves the spawner out (a session whose log is discarded): dispatch is then not offered, and
  // a call of it anyway reports that no sibling spawner is available.
  bool without_spawner = false;
};

struct InstalledBackgroundAgents {
  std::shared_ptr<BackgroundHub> hub;
  std::shared_ptr<BgSpawner> spawner;  // null when left out
};

// Start-up's wiring, after install_builtin_tools: makes the hub, maps the background tool names
// (dispatch, bg_*, worker tools) in the agent's tool provider, lists the agent definitions for
// dispatch's description, builds the spawner from a snapshot of `config` and `settings`, and sets
// `settings.background` to the task snapshot. The front end stores the main agent's command
// sender with `hub->parent_commands->store(...)` right after spawning it.
InstalledBackgroundAgents install_background_agents(agent::AgentConfig& config, agent::AgentLoopSettings& settings,
                                                    BackgroundAgentsDeps deps);

}  // namespace tevra::agent::background
