/*
 * Turns the parsed command line into the options, policy, profile and prompt that a session starts
 * from. bootstrap_options_from_cli gathers everything into one plain value, so the later steps no
 * longer need the Cli. settle_session_choices weighs that value against the configuration and
 * stops at the first failure, while settle_switches_and_prompt fills other fields of the same
 * SessionChoices from the environment, the home folder and the working directory. build_stack
 * settles the choices before anything else, so a bad policy or an unknown profile is the error the
 * user sees.
 */
#include "cli/bootstrap.h"

#include <utility>

#include "cli/session_select.h"
#include "core/agent/startup_marks.h"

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
  // Dropped without a message outside a headless start: with headless false, cli.no_session true
  // still gives false here. no_memory_update below follows the same rule.
  o.no_session = headless && cli.no_session;
  o.headless = headless;
  o.no_memory_update = headless && cli.no_memory_update;
  o.no_self_check = cli.no_self_check;
  o.no_admission_yield = cli.no_admission_yield;
  o.final_answer_tool = cli.final_answer_tool;
  o.no_memory = cli.no_memory;
  return o;
}

std::expected<SessionChoices, CliError> settle_session_choices(const BootstrapOptions& options,
                                                               const config::Config& config) {
  SessionChoices choices;
  // Comes before the profile lookup, so when both the policy and the profile are wrong only the
  // policy error is reported.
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
  // The order of these branches is the precedence: the active choice, then the built-in one when
  // nothing is named, then --profile, then the default profile. The first two leave
  // choices.profile empty and set only the bracketed name.
  if (config.active) {
    choices.profile_name = "[active]";
  } else if (!options.profile && config.default_profile.empty()) {
    choices.profile_name = "[builtin]";
  } else if (options.profile) {
    choices.profile_name = *options.profile;
    choices.profile = std::move(named);
  } else {
    // The default profile is looked up only when it is used, so a default that names no profile
    // does no harm while [active] or --profile decides.
    auto found = config::find_profile(config.profiles, config.default_profile);
    if (!found) return std::unexpected(CliError(found.error().to_string()));
    choices.profile_name = config.default_profile;
    choices.profile = std::move(*found);
  }
  // Changes only the copy held in choices. For "[active]" and "[builtin]" there is no profile here
  // to change, so the effort must still be applied when the session profile is resolved.
  if (choices.profile && options.reasoning_effort) choices.profile->reasoning_effort = options.reasoning_effort;
  return choices;
}

void settle_switches_and_prompt(SessionChoices& choices, const BootstrapOptions& options, std::string_view cwd,
                                const EnvLookup& env) {
  choices.switches = read_startup_switches(options.no_memory, options.no_admission_yield, env);
  choices.project_key = resolve_project_key(options.project_key, options.home_dir, env);
  choices.system_prompt =
      system_prompt_head(cwd, local_date_today(), options.system_prompt, options.append_system_prompt);
  // An appended prompt alone leaves this false.
  choices.custom_system_prompt = options.system_prompt.has_value();
}

std::expected<void, CliError> build_stack(const BootstrapOptions& options, const config::Config& config) {
  agent::startup_mark("build_stack_start");
  auto choices = settle_session_choices(options, config);
  if (!choices) return std::unexpected(choices.error());
  // The model provider, the session log, memory, the loaders and the tools come with their
  // areas; until then a session cannot start, and nothing has been written for it.
  return std::unexpected(CliError("pavix: the agent stack (model provider, session log, tools) is not available in this build"));
}

}  // namespace tevra::cli
