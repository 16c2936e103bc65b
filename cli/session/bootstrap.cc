#include "cli/session/bootstrap.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "cli/session/agent_launch.h"
#include "cli/startup/session_select.h"
#include "cli/startup/stack_loaders.h"
#include "cli/session/stack_mcp.h"
#include "cli/startup/stack_plugins.h"
#include "cli/session/vision_fallback.h"
#include "core/agent/startup_marks.h"
#include "core/base/strings.h"
#include "core/base/time.h"
#include "core/config/file_faults.h"
#include "core/log/log.h"
#include "core/mcp/manager.h"
#include "core/platform/paths.h"
#include "core/permissions/engine.h"
#include "core/permissions/settings.h"
#include "core/provider/capability_cache.h"
#include "core/provider/discovery.h"
#include "core/provider/factory.h"
#include "core/provider/router.h"
#include "core/provider/tool_allow_list.h"
#include "core/session/replay.h"
#include "core/session/todo.h"
#include "core/skills/loaded_skills.h"
#include "core/agent/builtin/builtin_tools.h"
#include "core/agent/background/bg_spawner.h"
#include "core/agent/background/bg_tools.h"
#include "core/log/targets.h"
#include "core/provider/signin.h"
#include "core/tools/todo_store.h"

namespace tevra::cli {

namespace fs = std::filesystem;

BootstrapOptions bootstrap_options_from_cli(const Cli& cli, bool headless, fs::path home,
                                            std::optional<std::string> session_id,
                                            std::optional<std::string> language) {
  BootstrapOptions o;
  o.profile = cli.profile;
  o.session_id = std::move(session_id);
  o.language = std::move(language);
  o.settings = cli.settings;
  o.append_system_prompt = cli.append_system_prompt;
  o.system_prompt = cli.system_prompt;
  o.agent = cli.agent;
  o.project_key = cli.project_key;
  o.writable_roots = cli.writable_roots;
  o.plugin_dirs = cli.plugin_dir;
  o.home_dir = std::move(home);
  o.reasoning_effort = cli.reasoning_effort;
  o.sandbox = cli.sandbox;
  o.approval_policy = cli.approval_policy;
  o.yolo = cli.yolo;
  o.accept_edits = cli.accept_edits;
  o.plan = cli.plan;
  o.bare = cli.bare;
  o.no_tools = cli.no_tools;
  o.no_session = headless && cli.no_session;
  o.headless = headless;
  o.no_memory_update = headless && cli.no_memory_update;
  o.no_self_check = cli.no_self_check;
  o.no_admission_yield = cli.no_admission_yield;
  o.final_answer_tool = cli.final_answer_tool;
  o.no_memory = cli.no_memory;
  return o;
}

StartupFiles startup_files_for(const BootstrapOptions& options, const fs::path& cwd) {
  StartupFiles files;
  files.home = options.home_dir;
  files.cwd = cwd;
  if (auto dir = platform::env_nonempty("PAVIX_MANAGED_DIR")) files.managed_dir = fs::path(*dir);
  files.plugin_dirs = options.plugin_dirs;
  files.bare = options.bare;
  files.project_grants = options.project_grants;
  files.settings_option = options.settings;
  return files;
}

std::expected<SessionChoices, CliError> settle_session_choices(const BootstrapOptions& options,
                                                               const config::Config& config) {
  SessionChoices choices;
  auto policy = config::resolve_execution_policy(config, options.yolo, options.sandbox, options.approval_policy,
                                                 options.writable_roots);
  if (!policy) return std::unexpected(CliError(policy.error().to_string()));
  choices.policy = std::move(*policy);
  choices.accept_edits = accept_edits_default(options.accept_edits, options.plan, options.yolo,
                                              options.approval_policy.has_value(), config);

  // An unknown --profile stops the start even when an [active] choice would win over it.
  std::optional<config::Profile> named;
  if (options.profile) {
    auto found = config::find_profile(config.profiles, *options.profile);
    if (!found) return std::unexpected(CliError(found.error().to_string()));
    named = std::move(*found);
  }
  if (config.active) {
    choices.profile_name = "[active]";
  } else if (!options.profile && config.default_profile.empty()) {
    choices.profile_name = "[builtin]";
  } else if (options.profile) {
    choices.profile_name = *options.profile;
    choices.profile = std::move(named);
  } else {
    auto found = config::find_profile(config.profiles, config.default_profile);
    if (!found) return std::unexpected(CliError(found.error().to_string()));
    choices.profile_name = config.default_profile;
    choices.profile = std::move(*found);
  }
  if (choices.profile && options.reasoning_effort) choices.profile->reasoning_effort = options.reasoning_effort;
  return choices;
}

void settle_switches_and_prompt(SessionChoices& choices, const BootstrapOptions& options, std::string_view cwd,
                                const EnvLookup& env) {
  choices.switches = read_startup_switches(options.no_memory, options.no_admission_yield, env);
  choices.project_key = resolve_project_key(options.project_key, options.home_dir, env);
  choices.system_prompt = system_prompt_head(cwd, local_date_today(), options.system_prompt,
                                             options.append_system_prompt, options.language);
  choices.custom_system_prompt = options.system_prompt.has_value();
}

std::expected<config::Profile, CliError> resolve_session_profile(const SessionChoices& choices,
                                                                 const BootstrapOptions& options,
                                                                 const config::Config& config) {
  config::Profile profile;
  if (choices.profile) {
    profile = *choices.profile;
  } else {
    // The [active] choice, or with neither it nor a default the built-in model.
    auto resolved = provider::resolve_active_model(config);
    if (!resolved) return std::unexpected(CliError(resolved.error().to_string()));
    profile = provider::resolved_model_to_profile(*resolved);
    if (config.active && config.active->reasoning_effort) profile.reasoning_effort = config.active->reasoning_effort;
  }
  if (options.reasoning_effort) profile.reasoning_effort = options.reasoning_effort;
  return profile;
}

namespace {

constexpr std::string_view kBootstrapTarget = log::targets::kCliBootstrap;

mcp::McpProjectFile project_mcp_file(const BootstrapOptions& options) {
  return options.project_grants == permissions::ProjectGrants::kApply ? mcp::McpProjectFile::kRead
                                                                      : mcp::McpProjectFile::kSkip;
}

std::string error_text(const session::SessionError& e) { return e.to_string(); }

// A resumed log that ended in a torn record (a write cut off by a full disk or a crash): the
// fragment is gone (the writer cut it off when it opened the log), and the user hears of it. A
// user message whose answer that was gets a note in the answer's place, so that the model knows
// an answer is missing and the next prompt does not follow the message directly.
void note_repaired_log(session::SessionWriter& writer, std::vector<provider::Message>& restored) {
  std::fprintf(stderr,
               "warning: the session log %s ended in an incomplete record (%llu bytes), left by a write that did not "
               "finish; it was removed, and what it held is lost\n",
               writer.path().c_str(), static_cast<unsigned long long>(writer.repaired_bytes()));
  std::fflush(stderr);
  if (restored.empty() || restored.back().role != provider::Role::kUser) return;
  const std::string note = "[The answer to this message was lost: the session log ended in an incomplete record.]";
  if (!writer.append(session::rec::AssistantText{base::now(), note})) return;
  provider::Message m;
  m.role = provider::Role::kAssistant;
  m.origin = provider::MessageOrigin::kUserInput;
  m.content.push_back(provider::block::Text{note});
  restored.push_back(std::move(m));
}

// A resumed log whose last process ended while tool calls ran (killed, or crashed): the calls
// have no result, and the user hears which. The conversation answers each with the note that it
// was interrupted, so the model knows it may have run rather than running it again unknowingly.
void note_interrupted_calls(const fs::path& log_path, const std::vector<session::InterruptedCall>& calls) {
  std::string names;
  for (const auto& c : calls) {
    if (names.find("`" + c.name + "`") != std::string::npos) continue;
    names += (names.empty() ? "" : ", ") + ("`" + c.name + "`");
  }
  std::fprintf(stderr,
               "warning: the session log %s ended while %zu tool call%s ran (%s) and holds no result for %s: the "
               "session stopped before %s finished. %s may have done %s work; the model is told %s interrupted\n",
               log_path.c_str(), calls.size(), calls.size() == 1 ? "" : "s", names.c_str(),
               calls.size() == 1 ? "it" : "them", calls.size() == 1 ? "it" : "they", calls.size() == 1 ? "It" : "They",
               calls.size() == 1 ? "its" : "their", calls.size() == 1 ? "it was" : "they were");
  std::fflush(stderr);
}

// A resumed log whose last prompt got no answer: the run that took it ended (killed, crashed)
// before the model said anything. The prompt stays its own: the note a failed turn gets follows
// it, in the conversation and the log, so the next prompt is not read as part of it.
void note_unanswered_prompt(session::SessionWriter& writer, std::vector<provider::Message>& restored) {
  const std::string note = session::failed_turn_note(session::kUnansweredPromptWhy);
  std::fprintf(stderr,
               "warning: the session log %s ends with a prompt the model never answered (the run that took it ended "
               "first); the model is told that turn failed, and the next prompt is a request of its own\n",
               writer.path().c_str());
  std::fflush(stderr);
  (void)writer.append(session::rec::UserMessage{base::now(), note, {}, session::MessageOrigin::kSynthetic});
  provider::Message m;
  m.role = provider::Role::kUser;
  m.origin = provider::MessageOrigin::kSynthetic;
  m.content.push_back(provider::block::Text{note});
  restored.push_back(std::move(m));
}

// The session phase: the discarding writer under --no-session; else the log named by the
// settled id (read and opened when it exists, created when not) or a new one.
std::expected<void, CliError> open_session(AgentStack& stack, const BootstrapOptions& options) {
  if (options.no_session) {
    stack.session_writer = std::make_shared<session::SharedSessionWriter>(session::SessionWriter::discarding());
    return {};
  }
  const fs::path root = options.home_dir / ".pavix" / "sessions";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(CliError(root.string() + ": " + ec.message()));
  const std::string cwd_text = stack.cwd.string();
  const std::string id = options.session_id.value_or(session::new_session_id(base::now()));
  const fs::path folder = root / session::session_cwd_hash(cwd_text);
  auto path = session::session_file_path(folder, id);
  if (!path) return std::unexpected(CliError(error_text(path.error())));

  // The session is held for the process's life before its log is read: a session another live
  // pavix has open is refused, naming that process, and so is one that cannot be held at all
  // (its lock file cannot be made): a second process could then open it unseen.
  std::optional<session::SessionHold> hold;
  if (auto taken = session::SessionHold::take(*path)) {
    hold = std::move(*taken);
  } else if (taken.error().kind == session::ErrorKind::kInUse) {
    return std::unexpected(CliError(taken.error().to_string()));
  } else {
    return std::unexpected(CliError("cannot hold session " + id + ": " + taken.error().to_string() +
                                    "; without its hold another process could open it unseen"));
  }

  std::optional<session::SessionWriter> writer;
  // A resumed log is read once for the conversation, the todo store and the added roots.
  std::optional<session::ResumedSession> resumed;
  if (fs::exists(*path, ec)) {
    auto loaded = session::session_load_resume(*path);
    if (!loaded) return std::unexpected(CliError(error_text(loaded.error())));
    resumed = std::move(*loaded);
    stack.restored_messages = std::move(resumed->messages);
    auto opened = session::session_writer_open_append(*path);
    if (!opened) return std::unexpected(CliError(error_text(opened.error())));
    writer.emplace(std::move(*opened));
    if (writer->repaired_bytes() > 0) note_repaired_log(*writer, stack.restored_messages);
    if (!resumed->interrupted_calls.empty()) note_interrupted_calls(*path, resumed->interrupted_calls);
    if (resumed->lost_records > 0) {
      std::fprintf(stderr,
                   "warning: the session log %s lacks %llu record(s) that could not be written at the time (a full "
                   "disk?): what they held is not in the resumed conversation\n",
                   path->c_str(), static_cast<unsigned long long>(resumed->lost_records));
      std::fflush(stderr);
    }
    if (session::ends_with_unanswered_prompt(stack.restored_messages)) {
      note_unanswered_prompt(*writer, stack.restored_messages);
    }
  } else {
    auto created = session::session_writer_create(root, cwd_text, id);
    if (!created) return std::unexpected(CliError(error_text(created.error())));
    // Armed at once: every later phase may still fail, and an empty log would win --continue.
    stack.log_guard = CreatedLogGuard(created->path());
    writer.emplace(std::move(*created));
  }
  const fs::path log_path = writer->path();
  hold->hold_log();
  stack.session_writer = std::make_shared<session::SharedSessionWriter>(std::move(*writer), std::move(hold));

  const fs::path scratchpad = session::session_dir_of(log_path) / "scratchpad";
  fs::create_directories(scratchpad, ec);
  if (ec) {
    TEVRA_WARN(kBootstrapTarget, "scratchpad mkdir failed; section disabled", log::field("err", ec.message()),
               log::field("path", scratchpad.string()));
  } else {
    stack.scratchpad_dir = scratchpad;
  }

  auto todos = std::make_shared<tools::TodoStore>();
  auto guard_reports = std::make_shared<tools::ToolGuardReports>();
  if (resumed) {
    todos->store = std::move(resumed->todo_store);
    for (const auto& root_path : resumed->added_roots) stack.config.added_dirs->add(root_path.string());
    guard_reports->replace(std::move(resumed->guard_store));
  }
  stack.config.shared.todo_store = std::move(todos);
  stack.config.shared.guard_reports = std::move(guard_reports);
  return {};
}

// Settings, hooks and permission rules. A layer that cannot be read is reported and the
// configured allow rules are dropped, so its calls ask instead of running.
std::expected<void, CliError> load_settings_hooks_rules(AgentStack& stack, const BootstrapOptions& options,
                                                        const hook_config::HooksConfig& plugin_hooks,
                                                        const permissions::FaultContext& context) {
  std::optional<permissions::SettingsJson> option_layer;
  if (options.settings) {
    auto parsed = permissions::settings_from_option(*options.settings);
    if (!parsed) return std::unexpected(CliError(parsed.error()));
    option_layer = std::move(*parsed);
  }
  auto layered = permissions::load_layered_settings(options.home_dir, stack.cwd, options.project_grants, context);
  // The start-up check found the files that cannot be read and the user chose to go on without
  // them; one that broke since then stops the start as it would have there.
  std::vector<config::FileFault> unaccepted;
  const auto& gone = options.files_gone_without;
  auto accepted = [&](const std::string& path) { return std::find(gone.begin(), gone.end(), path) != gone.end(); };
  for (std::size_t i = 0; i < layered.failed_paths.size() && i < layered.failures.size(); ++i) {
    const std::string path = layered.failed_paths[i].string();
    if (!accepted(path)) unaccepted.push_back(config::FileFault{path, layered.failures[i], {}});
  }
  // A rule, hook condition or key that cannot take effect as written counts as a failure: the
  // configured allow rules then ask.
  std::vector<std::string> failures = layered.failures;
  for (const permissions::LayeredFault& f : layered.faults) {
    const std::string path = f.path.string();
    if (!accepted(path)) unaccepted.push_back(config::FileFault{path, f.fault.text, {}});
    failures.push_back(path + ": " + f.fault.text);
  }
  if (options.settings) {
    for (const permissions::SettingsFault& f : permissions::settings_option_faults(*options.settings, context)) {
      if (!accepted("--settings")) unaccepted.push_back(config::FileFault{"--settings", f.text, {}});
      failures.push_back("--settings: " + f.text);
    }
  }
  if (!unaccepted.empty())
    return std::unexpected(CliError(config::file_faults_stop_text(unaccepted, options.headless)));
  permissions::SettingsJson merged = std::move(layered.merged);
  if (option_layer) merged = permissions::settings_json_merge(std::move(merged), *option_layer);
  // A space switch merges the plugins of its own managed folder with the settings' hooks.
  stack.settings_hooks = merged.hooks;
  // The plugins' hooks run after those of every settings layer.
  merged.hooks = hook_config::hooks_config_merge(std::move(merged.hooks), plugin_hooks);

  stack.config.hooks = make_stack_hook_runner(merged.hooks, stack.mcp_manager, stack.provider, stack.profile.model,
                                              stack.config.managed_dir);

  stack.config.tools.worktree_symlink_directories = merged.worktree.symlink_directories.value_or(
      std::vector<std::string>{});

  auto choice = permissions::choose_permission_rule_set(merged.permissions, failures);
  stack.config.rules->replace(std::move(choice.rules));

  auto dirs = permissions::resolve_additional_directories(merged.permissions.additional_directories, stack.cwd);
  for (const auto& w : dirs.warnings) TEVRA_WARN(log::targets::kPermissions, w);
  for (const auto& dir : dirs.directories) {
    stack.config.settings_dirs->add(dir.string());
    stack.config.added_dirs->add(dir.string());
  }
  return {};
}

// `--agent`: the definition's body becomes the whole system prompt, memory is off, its tool list
// (when it has one) keeps the tools it allows, and its model (when it names one) is resolved as
// the background agents resolve theirs.
std::expected<void, CliError> apply_agent_definition(AgentStack& stack, const std::string& name,
                                                     const config::Config& config) {
  const auto& agents = stack.agents->agents;
  auto it = agents.find(name);
  if (it == agents.end()) {
    std::vector<std::string> names;
    for (const auto& [n, definition] : agents) names.push_back(n);
    return std::unexpected(
        CliError("--agent: agent '" + name + "' not found. Available agents: " + base::join(names, ", ")));
  }
  const agent_defs::AgentDefinition& definition = it->second;
  stack.choices.system_prompt = definition.body;
  stack.memory.files.clear();
  stack.memory.disabled = true;
  if (definition.tools) {
    stack.config.tools.keep_tool = [list = *definition.tools](std::string_view tool) {
      return provider::tool_name_allowed(tool, list);
    };
  }
  if (definition.model) {
    provider::FactoryEnv env;
    env = cli_factory_env(config);
    auto resolved = agent::background::make_config_model_resolver(config, std::move(env))(*definition.model);
    if (!resolved) return std::unexpected(CliError(resolved.error()));
    stack.provider = std::move(resolved->provider);
    stack.profile.provider = resolved->profile.provider;
    stack.profile.model = resolved->profile.model;
    stack.profile.supports_vision = resolved->supports_images;
    stack.config.model_name = stack.profile.model;
  }
  return {};
}

// The tools the `mcp_tool` hooks call ("mcp__<server>__<tool>"), of the settings, the `--settings`
// value and the plugins, so that the start waits for their servers as for the tools discovery
// names.
std::vector<std::string> hook_called_tools(const BootstrapOptions& options, const fs::path& cwd,
                                           const hook_config::HooksConfig& plugin_hooks) {
  hook_config::HooksConfig hooks = plugin_hooks;
  if (auto layered = permissions::permissions_load_layered_settings(options.home_dir, cwd, options.project_grants)) {
    hooks = hook_config::hooks_config_merge(std::move(hooks), layered->hooks);
  }
  if (options.settings) {
    if (auto option = permissions::settings_from_option(*options.settings)) {
      hooks = hook_config::hooks_config_merge(std::move(hooks), option->hooks);
    }
  }
  std::vector<std::string> out;
  for (const auto& [event, groups] : hooks.events) {
    for (const hook_config::HookMatcherGroup& group : groups) {
      for (const hook_config::RawHookHandler& handler : group.hooks) {
        if (const auto* mcp = std::get_if<hook_config::McpToolHook>(&handler)) {
          out.push_back("mcp__" + mcp->server + "__" + mcp->tool);
        }
      }
    }
  }
  return out;
}

// What only the started servers tell (an `mcp_tool` hook's server that did not start, a tool its
// server does not offer) stops the start as the check before the bootstrap would have: the files
// the user chose to go on without excepted.
std::expected<void, CliError> check_started_mcp(const BootstrapOptions& options, const StartupFiles& files,
                                                const permissions::McpServersKnown& started) {
  std::vector<config::FileFault> unaccepted;
  const auto& gone = options.files_gone_without;
  for (config::FileFault& f : check_startup_files(files, &started)) {
    if (std::find(gone.begin(), gone.end(), f.path) == gone.end()) unaccepted.push_back(std::move(f));
  }
  if (unaccepted.empty()) return {};
  // Found only now, after the start-up question: there is nothing left to answer.
  return std::unexpected(
      CliError(config::file_faults_stop_text(unaccepted, options.headless, /*declined=*/!options.headless)));
}

}  // namespace

std::expected<AgentStack, CliError> build_stack(const BootstrapOptions& options, const config::Config& config) {
  agent::startup_mark("build_stack_start");
  auto choices = settle_session_choices(options, config);
  if (!choices) return std::unexpected(choices.error());

  AgentStack stack;
  auto profile = resolve_session_profile(*choices, options, config);
  if (!profile) return std::unexpected(profile.error());
  stack.profile = std::move(*profile);

  provider::FactoryEnv factory_env;
  factory_env = cli_factory_env(config);

  // A router model takes its context window from the capability cache when the cache knows it;
  // then the cache is refreshed from the router: in the background when it knows the endpoint
  // already, else before going on, so that later readers find the router's models.
  if (stack.profile.base_url && provider::is_router_base_url(*stack.profile.base_url)) {
    const std::string base_url = *stack.profile.base_url;
    const std::string_view model_id = provider::strip_router_prefix(stack.profile.model);
    for (const auto& entry : provider::capability_cache_load()) {
      if (entry.base_url != base_url || entry.model_id != model_id) continue;
      if (entry.context_window_tokens) stack.profile.context_window_tokens = *entry.context_window_tokens;
      break;
    }
    if (auto credential = provider::resolve_provider_credential(stack.profile, factory_env.signin_token)) {
      stack.model_discovery = provider::startup_discovery(base_url, std::move(*credential), stack.profile.auth_mode,
                                                          provider::DiscoveryOptions{});
    }
  }

  const std::optional<VisionFallback> vision = build_vision_fallback(process_env());
  auto built = provider::build_provider(stack.profile, factory_env);
  if (!built) {
    CliError error(built.error().to_string());
    error.missing_router_credential = built.error().kind ==
                                      provider::ProviderBuildError::Kind::kMissingRouterCredential;
    return std::unexpected(std::move(error));
  }
  stack.provider = std::move(*built);
  agent::startup_mark("provider_built");

  auto cwd = current_dir_string();
  if (!cwd) return std::unexpected(CliError(cwd.error().to_string()));
  stack.cwd = *cwd;

  if (auto opened = open_session(stack, options); !opened) return std::unexpected(opened.error());
  agent::startup_mark_with_detail("session_loaded", stack.restored_messages.size());

  auto memory = prompt::load_startup_memory(options.no_memory, stack.cwd, options.home_dir, config.memory.excludes);
  if (!memory) return std::unexpected(CliError(memory.error()));
  stack.memory = std::move(*memory);
  // Before any front end owns the terminal, so the line stays readable.
  for (const std::string& warning : stack.memory.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  std::fflush(stderr);
  agent::startup_mark_with_detail("memory_loaded", stack.memory.files.size());

  plugins::PluginLoadResult plugin_items;
  if (!options.bare)
    plugin_items = load_stack_plugins(options.home_dir, options.plugin_dirs, prompt::managed_dir_from_env());
  agent::startup_mark_with_detail("plugins_loaded", plugin_items.plugins.size());
  std::shared_ptr<const skills::SkillRegistry> skill_registry = std::make_shared<skills::SkillRegistry>();
  if (!options.bare) {
    skill_registry = load_stack_skills(stack.cwd, options.home_dir, prompt::managed_dir_from_env(), config.skills,
                                       std::move(plugin_items.skills));
  }
  agent::startup_mark_with_detail("skills_loaded", skill_registry->skills.size());
  if (!options.bare) {
    stack.agents = load_stack_agents(stack.cwd, options.home_dir, config.agents, std::move(plugin_items.agents));
  }
  agent::startup_mark_with_detail("agents_loaded", stack.agents->agents.size());
  agent::startup_mark("index_skipped");
  McpStartResult mcp;
  if (!options.bare) {
    std::optional<fs::path> managed;
    if (auto dir = platform::env_nonempty("PAVIX_MANAGED_DIR")) managed = fs::path(*dir);
    mcp = start_stack_mcp(options.home_dir, stack.cwd, managed, plugin_items.mcp_servers, project_mcp_file(options),
                          &options.files_gone_without);
    if (!mcp.refused.empty()) {
      std::vector<config::FileFault> unaccepted;
      for (const mcp::McpFileFault& f : mcp.refused) unaccepted.push_back({f.path.string(), f.message, {}});
      return std::unexpected(CliError(config::file_faults_stop_text(unaccepted, options.headless)));
    }
    await_named_mcp_servers(mcp, config.discovery.always_on);
    await_named_mcp_servers(mcp, hook_called_tools(options, stack.cwd, plugin_items.hooks));
  }
  stack.mcp_manager = mcp.manager;
  agent::startup_mark_with_detail("mcp_ready", mcp.tools.size());
  const StartupFiles files = startup_files_for(options, stack.cwd);
  permissions::FaultContext fault_context;
  fault_context.mcp = started_mcp_servers(configured_mcp_servers(files, &plugin_items.mcp_servers), mcp.manager.get());
  if (!options.bare && mcp.manager) {
    if (auto checked = check_started_mcp(options, files, *fault_context.mcp); !checked) {
      return std::unexpected(checked.error());
    }
  }

  settle_switches_and_prompt(*choices, options, stack.cwd.string(), process_env());
  stack.choices = std::move(*choices);
  agent::AgentConfig& ac = stack.config;
  ac.working_dir = stack.cwd;
  ac.sandbox = stack.choices.policy.sandbox;
  ac.approval_never = stack.choices.policy.approval_policy == config::ApprovalPolicy::Never;
  ac.bypass_permissions = options.yolo;
  ac.accept_edits->store(stack.choices.accept_edits);
  ac.plan_mode->store(options.plan);
  ac.repo_search = config.repo_search;
  ac.profile_name = stack.choices.profile_name;
  ac.model_name = stack.profile.model;
  if (stack.choices.switches.managed_dir) ac.managed_dir = stack.choices.switches.managed_dir->string();
  ac.tools.no_tools = options.no_tools;
  ac.tools.final_answer_tool = options.final_answer_tool;
  ac.tools.discovery = config.discovery;
  ac.shared.skill_registry = skill_registry;
  ac.shared.loaded_skills = std::make_shared<skills::LoadedSkills>();
  skills::rebuild_loaded_skills(stack.restored_messages, *ac.shared.loaded_skills);
  ac.mcp_manager = stack.mcp_manager;
  ac.shared.mcp_states = stack.mcp_manager;
  ac.tools.extra_tools = mcp.tools;

  if (options.agent) {
    if (auto applied = apply_agent_definition(stack, *options.agent, config); !applied) {
      return std::unexpected(applied.error());
    }
  }

  ac.tools.profile_supports_vision = provider::profile_supports_vision(stack.profile);
  if (vision) {
    ac.tools.vision_model = vision->provider;
    ac.tools.vision_label = vision->label;
    stack.vision_fallback_model = vision->model;
  }

  if (auto loaded = load_settings_hooks_rules(stack, options, plugin_items.hooks, fault_context); !loaded)
    return std::unexpected(loaded.error());
  agent::startup_mark("settings_hooks_loaded");

  tools::BuiltinToolsOptions builtin;
  builtin.shell.unfinished_siblings = agent::background::unfinished_siblings;
  builtin.skill.spawn_fork = agent::background::spawn_fork_skill_for;
  tools::install_builtin_tools(ac, std::move(builtin));
  if (stack.mcp_manager) {
    stack.mcp_listings = mcp_discovery_listings(mcp.tools);
    TEVRA_INFO(log::targets::kDiscovery, "registered " + std::to_string(stack.mcp_listings.size()) +
                                             " MCP tool entries into the discovery registry");
    stack.mcp_instructions = mcp::mcp_manager_server_instructions(*stack.mcp_manager);
  }
  const std::vector<discovery::SkillListing> skill_listings = tools::agent_skill_listings(ac);
  // always_on is checked against the tools made so far, before the launch maps in its own.
  if (auto known = tools::check_agent_always_on(ac, stack.mcp_listings, skill_listings); !known) {
    return std::unexpected(CliError(known.error()));
  }
  stack.tools = tools::agent_config_assemble_tools(ac.tools, options.plan);
  // Governance and the background agents map tools in (expand_output, dispatch with its agent
  // list, the background tools): the launch is prepared first, so that the one fill of the
  // registry lists every tool the agent is given.
  stack.launch = prepare_agent_launch(stack, options, config);
  if (auto filled = tools::fill_agent_discovery(ac, stack.mcp_listings, skill_listings); !filled) {
    return std::unexpected(CliError(filled.error()));
  }
  agent::startup_mark_with_detail("discovery_ready", ac.tools.discovery_registry->entries().size());

  if (!options.bare) {
    SpaceReloadContext host_channel;
    host_channel.home = options.home_dir;
    host_channel.cwd = stack.cwd;
    host_channel.plugin_dirs = options.plugin_dirs;
    host_channel.skills = config.skills;
    host_channel.agents = config.agents;
    host_channel.model = stack.profile.model;
    host_channel.hooks = stack.settings_hooks;
    host_channel.project_mcp = project_mcp_file(options);
    host_channel.provider = stack.provider;
    stack.host_channel = space_reload_context_from_env(std::move(host_channel));
  }
  agent::startup_mark_with_detail("build_stack_done", stack.tools.size());
  return stack;
}

}  // namespace tevra::cli
