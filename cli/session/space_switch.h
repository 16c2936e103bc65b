// The live switch to another space (a project of the host application): what start-up keeps for
// it, and `reload_space`, which asks the host to prepare the space, loads again everything that
// depends on its managed folder (managed memory, plugins, skills, agent definitions, MCP servers
// and their instructions, hooks) and confirms the switch to the host. The interactive runner
// hands it to the full-screen UI's space picker; the agent applies the bundle it returns.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/space_bundle.h"
#include "core/async/cancel_token.h"
#include "core/config/config.h"
#include "core/hook_config/config.h"
#include "core/mcp/config.h"
#include "core/host/host_channel.h"
#include "core/host/host_tools.h"
#include "core/provider/factory.h"
#include "core/provider/model_provider.h"
#include "ui/tui/app/app.h"

namespace tevra::cli {

// What a switch needs from start-up, all owned copies. Exists only when the host configured a
// host channel (PAVIX_HOST_CHANNEL_CMD), never under --bare.
struct SpaceReloadContext {
  std::filesystem::path home;
  std::filesystem::path cwd;
  std::vector<std::filesystem::path> plugin_dirs;
  config::SkillsConfig skills;
  config::AgentsConfig agents;
  std::string model;
  host::HostCommand host_command;
  // The hooks of the settings layers (without any plugin's).
  hook_config::HooksConfig hooks;
  // The start's folder-trust outcome, which the project's mcp.json keeps after a switch too.
  mcp::McpProjectFile project_mcp = mcp::McpProjectFile::kRead;
  std::shared_ptr<const provider::ModelProvider> provider;
  // The host tools' limits (the defaults outside tests).
  host::HostCallLimits limits;
};

// The provider factory's environment for this program: the stored sign-in token, the router
// credential refresh through the host application, and the time one answer may take when the
// user set it (TEVRA_ANSWER_SECONDS, else `answer_seconds` under `[turn]` of `config`).
provider::FactoryEnv cli_factory_env(const config::Config& config);

// Phase 21's set-up: a context when PAVIX_HOST_CHANNEL_CMD holds a valid command.
std::optional<SpaceReloadContext> space_reload_context_from_env(SpaceReloadContext base);

// The hook runner over `hooks` with the MCP manager, the model and the managed folder; none
// when no event has a handler.
std::shared_ptr<const hooks::HookRunner> make_stack_hook_runner(const hook_config::HooksConfig& hooks,
                                                                std::shared_ptr<mcp::McpManager> mcp_manager,
                                                                std::shared_ptr<const provider::ModelProvider> provider,
                                                                const std::string& model,
                                                                std::optional<std::string> managed_dir);

// Switches to `project_key`: the new parts, or the host error kind. Nothing of the running agent
// is touched; a failure or a cancel leaves no new server running and sends no confirmation.
host::HostResult<std::shared_ptr<protocol::SpaceBundle>> reload_space(const std::optional<SpaceReloadContext>& context,
                                                                      const std::string& project_key,
                                                                      const async::CancelToken& cancel);

// Shuts down the MCP servers of a bundle that was never handed over, on a thread of its own
// (the manager's shutdown takes at most about 2 s); nothing waits for it.
void drop_space_bundle(std::shared_ptr<protocol::SpaceBundle> bundle);

// The front end's space operations over their own copy of `context` (absent included): every
// call copies it again, so switches never share state; a bundle it drops goes to
// drop_space_bundle.
tui::app::SpaceLink make_space_link(const std::optional<SpaceReloadContext>& context);

}  // namespace tevra::cli
