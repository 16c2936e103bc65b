#include "cli/session/agent_launch.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/session/bootstrap.h"

#include "core/agent/workspace/permission_edits.h"

#include "cli/startup/trust_question.h"

#include "core/agent/background/bg_spawner.h"
#include "core/background/bg_store.h"
#include "core/tools/shell/background_shell.h"
#include "core/agent/compaction/compaction_service.h"
#include "core/agent/governance/expand_tool.h"
#include "core/agent/governance/governance.h"
#include "core/agent/workspace/git.h"
#include "core/agent/workspace/prompt_images.h"
#include "core/agent/workspace/roots.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/file_guard.h"
#include "core/platform/paths.h"
#include "core/base/sha256.h"
#include "core/agent/workspace/shell_escape.h"
#include "core/base/version.h"
#include "core/hooks/input.h"
#include "core/mcp/manager.h"
#include "core/prompt/assembly.h"
#include "core/prompt/system_prompt.h"
#include "core/provider/exchange.h"
#include "core/provider/factory.h"
#include "core/provider/signin.h"
#include "core/session/writer.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/read_tracker.h"

namespace tevra::cli {

namespace {
// How long the end of a run waits for its cancelled background agents to finish.
constexpr auto kBackgroundEndWait = std::chrono::seconds(3);

// The services the tool calls of every agent of the session share, made once.
void make_shared_services(agent::AgentConfig& config) {
  auto& shared = config.shared;
  if (!shared.checkpoints) shared.checkpoints = std::make_shared<tools::CheckpointBaselines>();
  if (!shared.read_window_cache) shared.read_window_cache = std::make_shared<tools::ReadWindowCache>();
  if (!shared.guard_reports) shared.guard_reports = std::make_shared<tools::ToolGuardReports>();
}

// Who the agent is: the model, the profile, the version and the project.
void set_identity(agent::AgentLoopSettings& s, const AgentStack& stack) {
  const auto& profile = stack.profile;
  s.model_id = profile.model;
  s.provider_name = std::string(config::to_string(profile.provider));
  s.profile_name = stack.choices.profile_name;
  s.version = std::string(base::product_version_string());
  s.project_key = stack.choices.project_key;
}

// The system prompt now, and how a clear or `/memory --reload` builds it again from the memory
// files read afresh.
void set_system_prompt(agent::AgentLoopSettings& s, const AgentStack& stack, const BootstrapOptions& options) {
  prompt::SystemPromptInputs in;
  in.base_prompt = stack.choices.system_prompt;
  in.prompt_override = stack.choices.custom_system_prompt;
  in.working_dir = stack.cwd;
  in.model = stack.profile.model;
  in.memory_files = stack.memory.files;
  in.home_dir = options.home_dir;
  in.tool_discovery = stack.config.tools.discovery.enabled;
  in.has_dispatch = !stack.config.tools.no_tools;
  in.scratchpad = stack.scratchpad_dir;
  std::vector<std::filesystem::path> roots;
  for (const auto& d : stack.config.added_dirs->snapshot()) roots.emplace_back(d);
  in.added_roots = roots;
  in.plan_mode = stack.config.plan_mode->load();
  in.mcp_instructions = stack.mcp_instructions;
  s.system_prompt_text = prompt::system_prompt_text(in);
  if (s.system_prompt_text) s.base_segments = prompt::base_system_segments(prompt::system_prompt_sections(in));
  s.memory_files = stack.memory.files;
  // A clear or `/memory --reload` reads the memory files again and rebuilds the prompt with them.
  in.memory_files = {};
  s.mcp_instructions = stack.mcp_instructions;
  s.system_prompt_for = [in, added = stack.config.added_dirs](
                            std::span<const prompt::MemoryFile> files,
                            std::span<const std::pair<std::string, std::string>> mcp_instructions) mutable {
    in.memory_files = files;
    in.mcp_instructions.assign(mcp_instructions.begin(), mcp_instructions.end());
    std::vector<std::filesystem::path> roots;
    for (const auto& d : added->snapshot()) roots.emplace_back(d);
    in.added_roots = roots;
    std::pair<std::optional<std::string>, std::vector<provider::SystemSegment>> out;
    out.first = prompt::system_prompt_text(in);
    if (out.first) out.second = prompt::base_system_segments(prompt::system_prompt_sections(in));
    return out;
  };
  s.reload_memory_files = [off = stack.memory.disabled, cwd = stack.cwd, home = options.home_dir] {
    return prompt::memory_reload(off, cwd, home);
  };
}

// A bound set in the environment that is not a whole number in its range is named once at start,
// with the bound used instead, rather than passed over in silence.
void name_unusable_bound(std::string_view variable, std::string_view value, std::uint64_t low, std::uint64_t high,
                         const std::string& used) {
  std::string shown;
  for (const unsigned char c : value.substr(0, 64)) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      shown += fmt::format("\\x{:02x}", c);
    }
  }
  if (value.size() > 64) shown += "...";
  std::fputs(fmt::format("pavix: {}=\"{}\" is not a whole number from {} to {}; {} is used instead\n", variable, shown,
                         low, high, used)
                 .c_str(),
             stderr);
}

// The context window and output limit, compaction's thresholds, the index budget and the
// switches of the command line and the environment.
void set_limits_and_switches(agent::AgentLoopSettings& s, const AgentStack& stack, const BootstrapOptions& options,
                             const config::Config& config, const config::CompactSettings& compact) {
  const auto& profile = stack.profile;
  s.context_window = profile.context_window_tokens == 0 ? 256000 : profile.context_window_tokens;
  s.output_limit = profile.max_tokens;
  s.supports_images = provider::profile_supports_vision(profile);
  s.vision_fallback = stack.config.tools.vision_model != nullptr;
  s.vision_fallback_model = stack.vision_fallback_model;
  s.compact_soft_pct = compact.soft_threshold_pct;
  s.compact_hard_pct = compact.hard_threshold_pct;
  s.index_budget_tokens = config.index.budget_tokens;
  s.index_skeleton_injection = config.index.enabled;
  s.memory_update = !options.no_memory_update;
  s.self_check = !options.no_self_check;
  s.final_answer_tool = options.final_answer_tool;
  s.admission_yield = stack.choices.switches.admission_yield_enabled;
  s.context_focus = stack.choices.switches.context_focus_enabled;
  // The bound on a turn's answers: the environment, else config.toml (whose reader refused a
  // value out of range), else the built-in one.
  std::optional<std::uint32_t> max_answers;
  const char* env = std::getenv("TEVRA_MAX_TURN_ANSWERS");
  if (env != nullptr) max_answers = agent::max_answers_of(env);
  if (!max_answers && config.turn.max_answers) {
    max_answers = agent::max_answers_of(std::to_string(*config.turn.max_answers));
  }
  s.max_answers = max_answers.value_or(agent::kDefaultMaxAnswers);
  if (env != nullptr && !agent::max_answers_of(env)) {
    name_unusable_bound("TEVRA_MAX_TURN_ANSWERS", env, config::kMinTurnAnswers, config::kMaxTurnAnswers,
                        config.turn.max_answers ? "the bound from config.toml, " + std::to_string(s.max_answers)
                                                : "the built-in bound, " + std::to_string(s.max_answers));
  }
  if (const char* seconds = std::getenv("TEVRA_ANSWER_SECONDS");
      seconds != nullptr && !provider::answer_seconds_of(seconds)) {
    name_unusable_bound("TEVRA_ANSWER_SECONDS", seconds, config::kMinAnswerSeconds, config::kMaxAnswerSeconds,
                        config.turn.answer_seconds
                            ? "the time from config.toml, " + std::to_string(*config.turn.answer_seconds) + " s"
                            : std::string("the time the output limit gives"));
  }
  if (const char* agents = std::getenv("TEVRA_MAX_BACKGROUND_AGENTS");
      agents != nullptr && !agent::background::running_agents_of(agents)) {
    name_unusable_bound("TEVRA_MAX_BACKGROUND_AGENTS", agents, 1, agent::background::kMostRunningAgents,
                        "the built-in bound, " + std::to_string(agent::background::kDefaultRunningAgents));
  }
}

// Compaction over the same layout the requests use (tool schemas left out of its estimate).
void set_compaction(agent::AgentLoopSettings& s, const AgentStack& stack, const BootstrapOptions& options,
                    const config::CompactSettings& compact) {
  agent::compaction::CompactionServiceOptions c;
  c.provider = stack.provider;
  c.model = stack.profile.model;
  c.settings = [compact] { return compact; };
  c.assembly.system_prompt_text = s.system_prompt_text;
  c.assembly.base_segments = s.base_segments;
  c.assembly.context_focus = s.context_focus;
  c.assembly.max_tokens = s.output_limit;
  c.unattended = options.headless;
  c.hooks = stack.config.hooks;
  c.hook_common = hooks::hook_invocation_new(stack.session_writer->path(), stack.cwd, std::nullopt,
                                             stack.config.bypass_permissions, stack.config.plan_mode->load(),
                                             stack.config.accept_edits->load());
  c.read_cache = stack.config.shared.read_window_cache;
  c.discovered = stack.config.tools.discovered;
  s.compaction = agent::compaction::make_compaction(std::move(c));
}

// The workspace services of the loop: the repository head, the shell escape, prompt images,
// `/add-dir` and the permission edits.
void set_workspace_services(agent::AgentLoopSettings& s, agent::AgentConfig& config, const BootstrapOptions& options) {
  s.read_repo_head = [](const std::filesystem::path& dir) { return agent::workspace::git_head_resolve(dir); };
  s.shell = agent::workspace::make_shell_escape_handler();
  auto& shared = config.shared;
  if (!shared.images) shared.images = std::make_shared<tools::ImageRegistry>();
  s.mark_prompt_images = [registry = shared.images](
                             std::string_view prompt, const std::vector<protocol::PromptImage>& images,
                             const std::filesystem::path& session_log, const protocol::EventSender& events) {
    std::vector<prompt::PreparedImage> prepared;
    for (const auto& image : images) {
      prompt::PreparedImage p;
      p.sha256 = base::sha256_hex(image.data);
      p.media_type = image.media_type;
      p.display_name = image.display_name;
      p.data = image.data;
      p.bytes = image.data.size();
      p.width = image.width;
      p.height = image.height;
      prepared.push_back(std::move(p));
    }
    return agent::workspace::store_prompt_images(prompt, prepared, session_log, *registry, events);
  };
  s.add_dir = [](agent::LoopServices& services, std::string_view argument) {
    agent::workspace::add_dir_command(argument, agent::workspace::roots_context_of(*services.task));
  };
  s.edit_permissions = [grants = options.project_grants](agent::LoopServices& services,
                                                         const protocol::cmd::EditPermissions& command) {
    const agent::AgentTaskState& task = *services.task;
    agent::workspace::PermissionEditsContext c;
    c.project_grants = grants;
    c.working_dir = task.config.working_dir;
    c.home = platform::home_dir();
    c.rules = task.config.rules;
    c.settings_dirs = task.config.settings_dirs;
    c.roots = task.config.added_dirs;
    c.allow_list = services.allow_list;
    c.events = task.events;
    const bool project_file = command.scope == protocol::PermissionScope::kProjectShared ||
                              command.scope == protocol::PermissionScope::kProjectLocal;
    std::optional<ProjectTrust> before;
    if (project_file && c.home && grants == permissions::ProjectGrants::kApply) {
      before = check_project_trust(*c.home, c.working_dir);
    }
    agent::workspace::edit_permissions(command, c);
    if (before) keep_trust_after_own_edit(*before, *c.home, c.working_dir);
  };
}

// Context governance when the switches turn it on, with expand_output mapped into the agent's
// tools to page what it folded away.
void install_governance(agent::AgentLoopSettings& s, AgentStack& stack) {
  const auto& sw = stack.choices.switches;
  if (!sw.governance_enabled) return;
  agent::governance::GovernanceOptions g;
  g.provider = stack.provider;
  g.model = stack.profile.model;
  g.switches.enabled = true;
  g.switches.low_risk = sw.governance_low_risk;
  g.switches.min_tokens = sw.governance_min_tokens;
  g.switches.intra_turn_tokens = sw.governance_intra_turn_tokens;
  g.switches.admission_yield = sw.admission_yield_enabled;
  g.output_store = std::make_shared<agent::governance::OutputStore>();
  s.governance = agent::governance::make_governance(g);
  auto& tools_config = stack.config.tools;
  tools_config.expand_output_enabled = true;
  tools_config.has_output_registry = true;
  auto expand = agent::governance::make_expand_output_tool(g.output_store);
  tools_config.provider = [inner = tools_config.provider, expand](std::string_view name) -> tools::ToolHandle {
    if (name == tools::kExpandOutputTool) return expand;
    return inner ? inner(name) : nullptr;
  };
}

// The background agents (their hub, tools and spawner), then the background shells, whose end
// wakes the main agent.
std::shared_ptr<agent::background::BackgroundHub> install_background(agent::AgentLoopSettings& s, AgentStack& stack,
                                                                     const BootstrapOptions& options,
                                                                     const config::Config& config) {
  agent::background::BackgroundAgentsDeps deps;
  deps.provider = stack.provider;
  if (auto root = session::sessions_root()) deps.sessions_root = *root;
  provider::FactoryEnv factory_env;
  factory_env = cli_factory_env(config);
  deps.resolve_model = agent::background::make_config_model_resolver(config, factory_env);
  deps.without_spawner = options.no_session;
  for (const auto& [name, definition] : stack.agents->agents) {
    deps.agents.push_back({name, definition.description, definition.body, definition.tools, definition.model});
  }
  auto installed = agent::background::install_background_agents(stack.config, s, std::move(deps));
  // A background shell command of the main agent wakes it when it ends, through the slot that
  // holds its command sender while the front end runs it. Set after the spawner took its copy of
  // the configuration: a sub-agent's commands wake nobody.
  auto shells = std::make_shared<tools::BackgroundShells>();
  shells->main_agent = [slot = std::weak_ptr<agent::background::ParentCommandSlot>(
                            installed.hub->parent_commands)]() -> std::optional<protocol::CommandSender> {
    if (auto held = slot.lock()) return held->get();
    return std::nullopt;
  };
  stack.config.shared.background_shells = std::move(shells);
  return std::move(installed.hub);
}

}  // namespace

AgentLaunch prepare_agent_launch(AgentStack& stack, const BootstrapOptions& options, const config::Config& config) {
  make_shared_services(stack.config);
  agent::AgentLoopSettings s;
  set_identity(s, stack);
  set_system_prompt(s, stack, options);
  const config::CompactSettings compact = config::compact_settings_resolve(stack.profile);
  set_limits_and_switches(s, stack, options, config, compact);
  set_compaction(s, stack, options, compact);
  set_workspace_services(s, stack.config, options);
  install_governance(s, stack);
  auto hub = install_background(s, stack, options, config);
  return AgentLaunch{std::move(s), std::move(hub), stack.config.shared.background_agents, stack.mcp_manager};
}

agent::AgentHandle launch_agent(AgentStack& stack, AgentLaunch& launch, task_log::TaskRecording recording) {
  // The restored conversation moves in only now, so that it is held once until the agent has it.
  launch.settings.restored_messages = std::move(stack.restored_messages);
  stack.restored_messages.clear();
  agent::AgentMainLoop loop = agent::make_agent_main_loop(std::move(launch.settings));
  if (launch.mcp_manager) {
    // The servers the start found needing sign-in are named to the user first, in whatever front
    // end reads the events: otherwise nothing but the debug log says why their tools are missing.
    loop = [inner = std::move(loop), manager = launch.mcp_manager](agent::AgentTaskState& task) mutable {
      for (std::string& text : mcp::mcp_take_sign_in_notices(*manager)) {
        (void)protocol::agent_event_send(
            task.events, protocol::ev::Warning{std::string(mcp::kMcpNeedsAuthWarning), std::move(text)});
      }
      inner(task);
    };
  }
  auto handle = agent::agent_spawn(stack.provider, {}, stack.session_writer, std::move(stack.config),
                                   std::move(recording), std::move(loop));
  if (launch.hub) launch.hub->parent_commands->store(handle.commands);
  return handle;
}

void release_agent_launch(AgentLaunch& launch) {
  // No background command outlives the session that started it (the runners have reaped them
  // already on their usual ends; this covers every other way out).
  (void)background::reap_background_for_session({});
  // What those commands changed in the files that hold the user's rules is put back (the
  // runners have told the user already on their usual ends).
  (void)platform::check_watched_files();
  for (const platform::PutBack& p : platform::take_unannounced_put_backs()) {
    TEVRA_WARN(log::targets::kPermissions, "a command changed a file that holds the user's rules",
               log::str("path", p.path.string()), log::str("error", p.error));
  }
  if (launch.hub) {
    agent::background::hub_shutdown(*launch.hub);
    // A short, bounded wait lets the cancelled agents end and their monitors record the end in
    // the session log; their metadata already says "cancelled" either way.
    (void)agent::background::hub_wait_for_watchers(*launch.hub, kBackgroundEndWait);
  }
  if (launch.background) launch.background->spawner.reset();
  launch.background.reset();
  if (launch.mcp_manager) mcp::mcp_manager_shutdown(*launch.mcp_manager);
}

}  // namespace tevra::cli
