// The bootstrap of the agent stack: the session roads (headless and interactive) hand it the
// command line's choices and the loaded configuration; build_stack runs its phases in a fixed
// order under named start-up marks, prepares the main agent's launch (cli/session/agent_launch.h)
// and fills the discovery registry once, and returns the stack the road starts the agent from.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"
#include "cli/session/agent_launch.h"
#include "cli/session/created_log_guard.h"
#include "cli/session/space_switch.h"
#include "cli/session/startup_switches.h"
#include "cli/startup/startup_files.h"
#include "core/agent_defs/agent_definitions.h"
#include "core/agent/agent_config.h"
#include "core/async/join_thread.h"
#include "core/config/config.h"
#include "core/discovery/registry.h"
#include "core/config/execution_policy.h"
#include "core/permissions/settings.h"
#include "core/prompt/memory.h"
#include "core/provider/message.h"
#include "core/provider/model_provider.h"
#include "core/session/writer.h"

namespace tevra::cli {

struct BootstrapOptions {
  std::optional<std::string> profile;
  std::optional<std::string> session_id;
  std::optional<std::string> language;
  std::optional<std::string> settings;
  std::optional<std::string> append_system_prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> agent;
  std::optional<std::string> project_key;
  std::vector<std::filesystem::path> writable_roots;
  std::vector<std::filesystem::path> plugin_dirs;
  std::filesystem::path home_dir;
  std::optional<config::ReasoningEffort> reasoning_effort;
  std::optional<config::SandboxMode> sandbox;
  std::optional<config::ApprovalPolicy> approval_policy;
  // Whether the project's own settings and mcp.json may add hooks, MCP servers, allow rules and
  // extra folders: withheld in an interactive start in a folder the user did not trust.
  permissions::ProjectGrants project_grants = permissions::ProjectGrants::kApply;
  // The files that cannot be read which the user chose to go on without (check_startup_files);
  // any other such file the bootstrap meets stops it.
  std::vector<std::string> files_gone_without;
  bool yolo = false;
  bool accept_edits = false;
  bool plan = false;
  bool bare = false;
  bool no_tools = false;
  bool no_session = false;
  bool headless = false;
  bool no_memory_update = false;
  bool no_self_check = false;
  bool no_admission_yield = false;
  bool final_answer_tool = false;
  bool no_memory = false;
};

// The options as a session road fills them from the command line. The interactive road passes
// --no-session and --no-memory-update as not given.
BootstrapOptions bootstrap_options_from_cli(const Cli& cli, bool headless, std::filesystem::path home,
                                            std::optional<std::string> session_id, std::optional<std::string> language);

// The files of a start as the bootstrap will read them, for check_startup_files.
StartupFiles startup_files_for(const BootstrapOptions& options, const std::filesystem::path& cwd);

// What the phases before the provider settle.
struct SessionChoices {
  config::ExecutionPolicy policy;
  bool accept_edits = false;
  std::string profile_name;                // the --profile or `default` name, "[active]" or "[builtin]"
  std::optional<config::Profile> profile;  // the named profile, when one was chosen by name
  StartupSwitches switches;
  std::optional<std::string> project_key;
  std::string system_prompt;
  bool custom_system_prompt = false;
};

// What the bootstrap hands the front end. `log_guard` watches a log this run created: the road
// calls keep() once the header is in it, so a start that fails first leaves no empty log.
struct AgentStack {
  SessionChoices choices;
  config::Profile profile;
  std::shared_ptr<const provider::ModelProvider> provider;
  std::shared_ptr<session::SharedSessionWriter> session_writer;
  CreatedLogGuard log_guard;
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> scratchpad_dir;
  std::vector<provider::Message> restored_messages;
  prompt::StartupMemory memory;
  agent::AgentConfig config;
  std::vector<tools::ToolHandle> tools;
  // The sub-agent definitions (`--agent` and dispatch's named agents); empty under --bare.
  std::shared_ptr<const agent_defs::AgentRegistry> agents = std::make_shared<agent_defs::AgentRegistry>();
  // The MCP phase's servers (none under --bare or without any), their discovery entries and the
  // instructions they gave for the system prompt.
  std::shared_ptr<mcp::McpManager> mcp_manager;
  std::vector<discovery::McpToolListing> mcp_listings;
  std::vector<std::pair<std::string, std::string>> mcp_instructions;
  // The hooks of the settings layers, and the live space switch's set-up (none without a host
  // channel or under --bare).
  hook_config::HooksConfig settings_hooks;
  std::optional<SpaceReloadContext> host_channel;
  // The vision fall-back's model id when there is one (its client and label are in the tools
  // configuration).
  std::optional<std::string> vision_fallback_model;
  // The capability cache's background refresh from the model router, when one runs; the session
  // owns it, and its end stops a refresh still under way.
  std::optional<async::JoinThread> model_discovery;
  // The main agent's launch, prepared before the discovery registry is filled; the road spawns
  // the agent from it (launch_agent) and releases it when its front end lets go.
  AgentLaunch launch;
};

// Phase 2 (execution policy and accept-edits default) and the profile choice of phase 3.
std::expected<SessionChoices, CliError> settle_session_choices(const BootstrapOptions& options,
                                                               const config::Config& config);

// The switches, project key and system prompt head of the session, for the working directory.
void settle_switches_and_prompt(SessionChoices& choices, const BootstrapOptions& options, std::string_view cwd,
                                const EnvLookup& env);

// The model, with --reasoning-effort applied: the named profile, else the [active] or built-in
// choice resolved to one.
std::expected<config::Profile, CliError> resolve_session_profile(const SessionChoices& choices,
                                                                 const BootstrapOptions& options,
                                                                 const config::Config& config);

// The stack for a session road, its phases in order, each ending with its start-up mark; the
// first phase error ends it.
std::expected<AgentStack, CliError> build_stack(const BootstrapOptions& options, const config::Config& config);

}  // namespace tevra::cli
