/*
 * Rebuilds what depends on a space's managed folder and hands it over as one bundle. A switch runs
 * in a fixed order: the host prepares the space, the parts are loaded, MCP servers start,
 * cancellation is checked and the host is asked to commit. From the moment servers run, each
 * failing exit shuts them down first. The UI reaches this through closures that own their context,
 * and a bundle it gives up is shut down in the background.
 */
#include "cli/session/space_switch.h"

#include <exception>
#include <thread>

#include "cli/startup/stack_loaders.h"
#include "cli/session/stack_mcp.h"
#include "cli/startup/stack_plugins.h"
#include "core/hooks/runner.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/mcp/manager.h"
#include "core/prompt/memory.h"
#include "core/provider/exchange.h"
#include "core/provider/signin.h"

namespace tevra::cli {

namespace fs = std::filesystem;

namespace {

using host::HostErrorCode;

// The manager may be null, so the exits of a failed switch can call this without checking.
void shut_down(const std::shared_ptr<mcp::McpManager>& manager) {
  if (manager) mcp::mcp_manager_shutdown(*manager);
}

}  // namespace

provider::FactoryEnv cli_factory_env(const config::Config& config) {
  provider::FactoryEnv env;
  // The environment wins; a value it cannot hold is named at start (set_limits_and_switches) and
  // leaves the configured or derived time.
  const char* seconds = std::getenv("TEVRA_ANSWER_SECONDS");
  if (seconds != nullptr) env.env.answer_time = provider::answer_seconds_of(seconds);
  // Consulted only when the environment gave no usable time; if neither source has one, the field
  // stays unset.
  if (!env.env.answer_time && config.turn.answer_seconds) {
    env.env.answer_time = std::chrono::seconds(*config.turn.answer_seconds);
  }
  // Both callbacks read the login token when they are called, not when the environment is built,
  // so a sign-in made later in the session is seen.
  env.signin_token = [] { return provider::read_product_login_token(); };
  env.router_refresh = [] {
    return host::router_refresh_from_env([] { return provider::read_product_login_token(); });
  };
  return env;
}

// Only `host_command` is filled in here; everything else the caller put into `base` is returned as
// given.
std::optional<SpaceReloadContext> space_reload_context_from_env(SpaceReloadContext base) {
  auto command = host::host_channel_cmd_from_env("PAVIX_HOST_CHANNEL_CMD");
  if (!command) return std::nullopt;
  base.host_command = std::move(*command);
  return base;
}

std::shared_ptr<const hooks::HookRunner> make_stack_hook_runner(const hook_config::HooksConfig& hooks,
                                                                std::shared_ptr<mcp::McpManager> mcp_manager,
                                                                std::shared_ptr<const provider::ModelProvider> provider,
                                                                const std::string& model,
                                                                std::optional<std::string> managed_dir) {
  // An event may be listed with groups that hold no hooks, so the groups are looked into; a list
  // of events alone does not earn a runner.
  bool any_handler = false;
  for (const auto& [event, groups] : hooks.events) {
    for (const auto& group : groups) any_handler = any_handler || !group.hooks.empty();
  }
  if (!any_handler) return nullptr;
  auto runner = hooks::hook_runner_new(hooks);
  if (mcp_manager) runner = hooks::hook_runner_set_shared(std::move(runner), std::move(mcp_manager));
  // Each step consumes the runner and returns it, so the result has to be assigned back before the
  // next step.
  runner = hooks::hook_runner_set_model(std::move(runner), std::move(provider), model);
  return hooks::hook_runner_set_context(std::move(runner), std::move(managed_dir));
}

host::HostResult<std::shared_ptr<protocol::SpaceBundle>> reload_space(const std::optional<SpaceReloadContext>& context,
                                                                      const std::string& project_key,
                                                                      const async::CancelToken& cancel) {
  if (!context) return std::unexpected(HostErrorCode::unavailable());
  const SpaceReloadContext& ctx = *context;
  auto prepared = host::space_prepare(ctx.host_command, project_key, cancel, ctx.limits);
  if (!prepared) return std::unexpected(prepared.error());

  auto bundle = std::make_shared<protocol::SpaceBundle>();
  bundle->project_key = project_key;
  bundle->project_name = prepared->project_name;
  if (prepared->managed_dir) bundle->managed_dir = fs::path(*prepared->managed_dir);
  // Refers into the bundle, so the bundle's field must stay in place until the last use below.
  const std::optional<fs::path>& managed = bundle->managed_dir;

  // Memory is loaded before any server starts, so a failure here can return without a shutdown.
  if (managed) {
    auto memory = prompt::load_memory_files_in_dir(*managed);
    if (!memory) return std::unexpected(HostErrorCode{HostErrorCode::Kind::kManagedError, memory.error()});
    bundle->managed_memory_files = std::move(*memory);
  }
  // Plugins come first because the skills, agents, MCP servers and hooks below each take in the
  // plugins' share. Skills and agents are moved out of the result, while its servers and hooks are
  // read later, so the result must outlive those calls.
  plugins::PluginLoadResult plugins = load_stack_plugins(ctx.home, ctx.plugin_dirs, managed);
  bundle->skills = load_stack_skills(ctx.cwd, ctx.home, managed, ctx.skills, std::move(plugins.skills));
  bundle->agents = load_stack_agents(ctx.cwd, ctx.home, ctx.agents, std::move(plugins.agents));
  McpStartResult mcp = start_stack_mcp(ctx.home, ctx.cwd, managed, plugins.mcp_servers, ctx.project_mcp);
  bundle->mcp_manager = mcp.manager;
  bundle->mcp_tools = std::move(mcp.tools);
  if (bundle->mcp_manager) bundle->mcp_instructions = mcp::mcp_manager_server_instructions(*bundle->mcp_manager);
  // Needs the manager started above, and merges the settings' hooks with the plugins', since the
  // context holds only the former.
  bundle->hook_runner = make_stack_hook_runner(hook_config::hooks_config_merge(ctx.hooks, plugins.hooks),
                                               bundle->mcp_manager, ctx.provider, ctx.model,
                                               managed ? std::optional<std::string>(managed->string()) : std::nullopt);

  // The token is read once, here: a cancel that comes during the confirmation changes nothing.
  if (cancel.is_cancelled()) {
    shut_down(bundle->mcp_manager);
    return std::unexpected(HostErrorCode::of(HostErrorCode::Kind::kCancelled));
  }
  // Comes last, so the host hears of the switch only once the whole bundle has been built. If the
  // commit fails, the new servers are stopped and the caller gets the host's error.
  if (auto committed = host::space_commit(ctx.host_command, project_key, ctx.limits); !committed) {
    shut_down(bundle->mcp_manager);
    return std::unexpected(committed.error());
  }
  return bundle;
}

// Takes the manager out of the bundle and releases the bundle before the thread starts, so the
// thread owns the manager alone and does not keep the other parts alive. A bundle without a
// manager has nothing to stop.
void drop_space_bundle(std::shared_ptr<protocol::SpaceBundle> bundle) {
  if (!bundle || !bundle->mcp_manager) return;
  std::shared_ptr<mcp::McpManager> manager = std::move(bundle->mcp_manager);
  bundle.reset();
  // Detached: nobody waits for a dropped bundle, and the shutdown bounds itself (about 2 s).
  std::thread([manager = std::move(manager)] {
    // An exception that left the thread's function would end the whole process, so both handlers
    // stop it here.
    try {
      mcp::mcp_manager_shutdown(*manager);
    } catch (const std::exception& e) {
      // The picker's target: the user dropped the space there.
      TEVRA_WARN(log::targets::kUiTuiSpacePickerModal, "space bundle shutdown failed", log::str("e", e.what()));
    } catch (...) {
    }
  }).detach();
}

tui::app::SpaceLink make_space_link(const std::optional<SpaceReloadContext>& context) {
  tui::app::SpaceLink link;
  link.host_channel_available = context.has_value();
  // The closure holds its own copy of the context, so the link stays usable after the caller's
  // context is gone.
  link.switch_space = [context](const std::string& project_key, const async::CancelToken& cancel) {
    const std::optional<SpaceReloadContext> own = context;
    return reload_space(own, project_key, cancel);
  };
  link.fetch_host_projects = [context]() {
    const std::optional<SpaceReloadContext> own = context;
    // Without a context the host call gets no command and default limits, and its result is passed
    // on as it is.
    return host::host_project_list(own ? std::optional<host::HostCommand>(own->host_command) : std::nullopt,
                                   own ? own->limits : host::HostCallLimits{});
  };
  link.drop_space = drop_space_bundle;
  return link;
}

}  // namespace tevra::cli
