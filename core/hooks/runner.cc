/*
 * Finds the handlers configured for an event, runs them one after another and gathers their
 * results. hooks_run_event looks up the groups under the event's name, filters them by matcher and
 * each handler by its `if` condition, then calls run_hook_handler, which passes the handler to the
 * function for its kind, masks the outcome and takes the time. A block or a cancel ends the event
 * early, while errors and timeouts let the next handler run. The setters may return a copy of the
 * runner, so callers must go on with the pointer they get back.
 */
#include "core/hooks/runner.h"

#include <algorithm>
#include <chrono>

#include "core/base/utf8.h"
#include "core/hooks/handlers.h"
#include "core/hooks/outcome_mask.h"
#include "core/log/log.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/readonly_git.h"
#include "core/permissions/rule.h"
#include "core/permissions/subject.h"
#include "core/platform/process.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::hooks {
namespace {

// The runner is copied only when someone else may be reading it.
std::shared_ptr<HookRunner> writable(std::shared_ptr<HookRunner> runner) {
  // A null runner is no error: the setters start from an empty one.
  if (!runner) return std::make_shared<HookRunner>();
  // A count of one means the caller moved in the last reference, so nobody else can see the
  // change. Other holders keep the runner as it was.
  if (runner.use_count() == 1) return runner;
  return std::make_shared<HookRunner>(*runner);
}

std::string last_path_component(std::string_view path) {
  // Both kinds of slash separate, so "a\b/c.txt" gives "c.txt". A path without one comes back
  // whole, and a path that ends in one gives an empty name.
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The last branch takes whatever kind is left, so a kind added to the variant needs its own branch
// here or it is labelled "agent".
template <class H>
std::string handler_label(const H& h) {
  using T = std::remove_cvref_t<H>;
  if constexpr (std::is_same_v<T, hook_config::CommandHook>) {
    return h.command;
  } else if constexpr (std::is_same_v<T, hook_config::HttpHook>) {
    return "http:" + h.url;
  } else if constexpr (std::is_same_v<T, hook_config::McpToolHook>) {
    return "mcp_tool:" + h.server + "/" + h.tool;
  } else if constexpr (std::is_same_v<T, hook_config::PromptHook>) {
    return "prompt";
  } else {
    return "agent";
  }
}

// The handler's time limit: its own, else its kind's (30 s for a prompt, 60 s for the others).
detail::Limit handler_limit(const hook_config::RawHookHandler& handler) {
  using namespace std::chrono_literals;
  const bool prompt = std::holds_alternative<hook_config::PromptHook>(handler);
  return detail::effective_limit(hook_config::hook_time_limit_ms(handler), prompt ? 30s : 60s);
}

// Hands the handler to the function for its kind. Command, HTTP and prompt hooks share the input
// as JSON text; the MCP hook builds its arguments itself, and the agent hook needs no input.
HookOutcome run_kind(const HookRunner& runner, const hook_config::RawHookHandler& handler, const HookEvent& event,
                     const HookInvocation& common, const async::CancelToken& cancel, bool from_project) {
  const detail::Limit limit = handler_limit(handler);
  return std::visit(
      [&](const auto& h) -> HookOutcome {
        using T = std::remove_cvref_t<decltype(h)>;
        // An error result does not block, so a configured agent hook leaves a trace in the results
        // while the event goes on.
        if constexpr (std::is_same_v<T, hook_config::AgentHook>) {
          return outcome::Error{
              "agent hook is defined but not executed in this build (multi-turn sub-agent verification not yet "
              "wired); treated as non-blocking",
              1};
        } else if constexpr (std::is_same_v<T, hook_config::McpToolHook>) {
          return detail::run_mcp_tool_hook(runner, h, common, event, limit, cancel);
        } else {
          std::string input;
          // Each branch tests `encoded` itself, so that the error text can name the kind of hook
          // that failed.
          auto encoded = hook_input_to_json(common, event, input);
          if constexpr (std::is_same_v<T, hook_config::CommandHook>) {
            if (!encoded) return outcome::Error{"failed to serialize hook input: " + encoded.error(), -1};
            return detail::run_command_hook(runner, h, common, input, limit, cancel, from_project);
          } else if constexpr (std::is_same_v<T, hook_config::HttpHook>) {
            if (!encoded) return outcome::Error{"http hook: failed to serialize hook input: " + encoded.error(), -1};
            // A hook that comes from a project may not pass on environment variables that hold
            // secrets, even if it lists them. The names are erased from a copy, since the handler
            // belongs to the shared configuration. Hooks from elsewhere keep their list as
            // written.
            if (from_project && h.allowed_env_vars) {
              hook_config::HttpHook narrowed = h;
              for (const std::string& name : platform::secret_env_names()) std::erase(*narrowed.allowed_env_vars, name);
              return detail::run_http_hook(narrowed, input, limit, cancel);
            }
            return detail::run_http_hook(h, input, limit, cancel);
          } else {
            if (!encoded) {
              return outcome::Error{"prompt hook: failed to serialize hook input: " + encoded.error(), -1};
            }
            return detail::run_prompt_hook(runner, h, input, limit, cancel);
          }
        }
      },
      handler);
}

}  // namespace

std::string hook_handler_label(const hook_config::RawHookHandler& handler) {
  return std::visit([](const auto& h) { return handler_label(h); }, handler);
}

std::string_view hook_outcome_word(const HookOutcome& o) {
  // The words follow the order of the alternatives in HookOutcome. Moving or adding one means
  // changing this table and the numbers in hook_outcome_exit_code together; an index past the end
  // would read outside the array.
  static constexpr std::string_view kWords[] = {"allow", "block", "error", "timeout"};
  return kWords[o.index()];
}

std::int32_t hook_outcome_exit_code(const HookOutcome& o) {
  // An allow gives 0, a block 2 and a timeout -1. An error gives its own code, which is often -1
  // as well, so the number alone does not tell an error from a timeout.
  switch (o.index()) {
    case 0: return 0;
    case 1: return 2;
    case 2: return std::get<outcome::Error>(o).code;
    default: return -1;
  }
}

// Takes only the events from the configuration; the MCP manager, the provider with its model, and
// the managed directory come from the setters below.
std::shared_ptr<HookRunner> hook_runner_new(hook_config::HooksConfig hooks) {
  auto runner = std::make_shared<HookRunner>();
  runner->hooks = std::move(hooks.events);
  return runner;
}

std::shared_ptr<HookRunner> hook_runner_set_shared(std::shared_ptr<HookRunner> runner,
                                                   std::shared_ptr<const HookMcpTools> mcp_manager) {
  // The move matters: if the parameter kept its reference, the count in `writable` would be at
  // least two and every call would copy the runner.
  runner = writable(std::move(runner));
  runner->mcp_manager = std::move(mcp_manager);
  return runner;
}

std::shared_ptr<HookRunner> hook_runner_set_model(std::shared_ptr<HookRunner> runner,
                                                  std::shared_ptr<const provider::ModelProvider> provider,
                                                  std::optional<std::string> hook_model) {
  // Provider and model are replaced together, so passing no model clears the one set before.
  runner = writable(std::move(runner));
  runner->provider = std::move(provider);
  runner->hook_model = std::move(hook_model);
  return runner;
}

std::shared_ptr<HookRunner> hook_runner_set_context(std::shared_ptr<HookRunner> runner,
                                                    std::optional<std::string> managed_dir) {
  runner = writable(std::move(runner));
  runner->managed_dir = std::move(managed_dir);
  return runner;
}

// Gives the text that a group's matcher is held against. No value means that the event has nothing
// to match on, and hooks_run_event then leaves the matcher out.
std::optional<std::string> hook_event_match_subject(const HookEvent& event) {
  using namespace hook_event;
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using T = std::remove_cvref_t<decltype(e)>;
        // Catches every event with a `tool_name` member, so a new tool event needs no branch of
        // its own. It comes first and so wins over the branches below.
        if constexpr (requires { e.tool_name; }) {
          return e.tool_name;
        } else if constexpr (std::is_same_v<T, SessionStart> || std::is_same_v<T, ConfigChange>) {
          return e.source;
        } else if constexpr (std::is_same_v<T, SessionEnd>) {
          return e.reason;
        } else if constexpr (std::is_same_v<T, Notification>) {
          return e.notification_type;
        } else if constexpr (std::is_same_v<T, SubagentStart> || std::is_same_v<T, SubagentStop>) {
          return e.agent_type;
        } else if constexpr (std::is_same_v<T, PreCompact> || std::is_same_v<T, PostCompact> ||
                             std::is_same_v<T, Setup>) {
          return e.trigger;
        } else if constexpr (std::is_same_v<T, StopFailure>) {
          return e.error;
        } else if constexpr (std::is_same_v<T, InstructionsLoaded>) {
          return e.load_reason;
        } else if constexpr (std::is_same_v<T, FileChanged>) {
          // Only the file name is matched: "/w/src/a.cc" is compared as "a.cc", so a matcher that
          // contains a directory does not fit.
          return last_path_component(e.file_path);
        } else {
          return std::nullopt;
        }
      },
      event);
}

// Tells whether a handler's `if` condition lets it run. The condition is read as permission rules
// and held against the tool call, and one matching rule is enough. Where the call cannot be read
// reliably, the answer leans towards running the handler, as long as a rule names the same tool.
bool hook_if_condition_matches(const hook_config::RawHookHandler& handler, const HookEvent& event,
                               std::string_view cwd) {
  const std::optional<std::string>& condition = hook_if_condition(handler);
  // No condition, or a blank one, means that the handler runs on every event its group matches.
  if (!condition || base::trim_ws(*condition).empty()) return true;
  const std::string* tool_name = hook_event_tool_name(event);
  const nlohmann::json* tool_input = hook_event_tool_input(event);
  // Without a tool call there is nothing to compare, so the handler is skipped, and the warning
  // tells the user why it stays silent.
  if (tool_name == nullptr || tool_input == nullptr) {
    TEVRA_WARN(kRunnerLogTarget, "hook `if` filter set on a non-tool event (no tool_input); skipping handler",
               log::str("rule", *condition), log::str("event", hook_event_name(event)));
    return false;
  }
  auto rules = permissions::parse_permission_rule(*condition);
  // A condition that does not parse matches nothing, so its handler is skipped.
  if (!rules) return false;
  // An input whose command or paths cannot be read as the tool reads them may name what a
  // condition over this tool names: the handler runs.
  if (permissions::unread_call_input(*tool_name, *tool_input)) {
    // Only the tool's name is compared here, not the rest of the rule, because the input it would
    // be compared with is unreadable.
    return std::any_of(rules->begin(), rules->end(),
                       [&](const permissions::PermissionRule& r) { return r.tool == *tool_name; });
  }
  const tools::ToolTraits& traits = tools::tool_traits(*tool_name);
  if (traits.runs_command()) {
    const std::string& shell_tool = *tool_name;
    std::string command;
    if (tool_input->is_object()) {
      auto it = tool_input->find(traits.command_member);
      // A missing command or one that is not a string leaves the text empty instead of failing.
      if (it != tool_input->end() && it->is_string()) command = it->get<std::string>();
    }
    permissions::ShellLineSubjects line = permissions::bash_line_subjects(command, cwd);
    // A git command that git's configuration can make start a program could be any program.
    if (std::any_of(rules->begin(), rules->end(),
                    [&](const permissions::PermissionRule& r) { return r.tool == shell_tool; })) {
      // Works on `line`, which the checks below read, so it has to come before them. It is done
      // only if a rule names this tool, as no other rule could match.
      permissions::mark_git_configured_programs(line, command, cwd);
    }
    // A line the splitter cannot follow may run what a shell condition names: the handler runs.
    if (line.uncertain) {
      return std::any_of(rules->begin(), rules->end(),
                         [&](const permissions::PermissionRule& r) { return r.tool == shell_tool; });
    }
    // With no simple command found, as may happen for an empty text, the rules are held against
    // the command as it was written.
    if (line.parts.empty()) {
      for (const auto& rule : *rules) {
        if (permissions::permission_rule_matches(rule, shell_tool, command, false)) return true;
      }
      return false;
    }
    // Each simple command also in the forms bash runs it, so wrappers, paths and git's global
    // options cannot hide it; a program the text cannot name meets every condition it could.
    for (const auto& part : line.parts) {
      for (const std::string& form : part.forms) {
        for (const auto& rule : *rules) {
          if (permissions::permission_rule_could_match(rule, shell_tool, form, false)) return true;
        }
      }
    }
    return false;
  }
  // A path is also judged where links lead, so a link cannot steer a write past a condition.
  const bool path_mode = permissions::uses_path_matching(*tool_name);
  // A call may have several subjects, each in several forms, and a rule that matches any one of
  // them lets the handler run.
  for (const auto& forms : permissions::permission_subject_forms_of_call(*tool_name, *tool_input, cwd)) {
    for (const std::string& subject : forms) {
      for (const auto& rule : *rules) {
        if (permissions::permission_rule_matches(rule, *tool_name, subject, path_mode)) return true;
      }
    }
  }
  return false;
}

// Turns an answer into a block or an allow. An allow keeps the whole output for later readers,
// whereas a block keeps only its reason and drops the rest, such as a system message.
HookOutcome hook_output_outcome(HookOutput output) {
  const bool deny = output.hook_specific_output && output.hook_specific_output->permission_decision &&
                    *output.hook_specific_output->permission_decision == "deny";
  // Three separate ways to block, each enough alone. The words must be spelled exactly, so "Block"
  // allows, and an absent `continue` does not block.
  const bool blocks = (output.decision && *output.decision == "block") || deny ||
                      (output.continue_ && !*output.continue_);
  if (!blocks) return outcome::Allow{std::move(output)};
  // The first text present wins, even an empty one: {"decision":"block","reason":""} blocks with
  // an empty reason and does not reach the fixed words.
  if (output.reason) return outcome::Block{std::move(*output.reason)};
  if (output.stop_reason) return outcome::Block{std::move(*output.stop_reason)};
  if (output.hook_specific_output && output.hook_specific_output->permission_decision_reason) {
    return outcome::Block{std::move(*output.hook_specific_output->permission_decision_reason)};
  }
  return outcome::Block{"blocked by hook"};
}

// Only handlers that allowed the event contribute. The texts keep the order of the results, and
// trimming is used just to leave out blank ones.
std::vector<std::string> collect_hook_additional_context(const std::vector<HookRunResult>& results) {
  std::vector<std::string> texts;
  for (const HookRunResult& r : results) {
    const auto* allow = std::get_if<outcome::Allow>(&r.outcome);
    if (allow == nullptr || !allow->output.hook_specific_output) continue;
    const auto& context = allow->output.hook_specific_output->additional_context;
    if (context && !base::trim_ws(*context).empty()) texts.push_back(*context);
  }
  return texts;
}

// Runs one handler and fills in its result. It checks neither the matcher nor the `if` condition;
// hooks_run_event does that before it calls.
HookRunResult run_hook_handler(const HookRunner& runner, const hook_config::RawHookHandler& handler,
                               const HookEvent& event, const HookInvocation& common, const async::CancelToken& cancel,
                               bool from_project) {
  // A steady clock is used because setting the system time during a hook would distort the elapsed
  // time.
  const auto started = std::chrono::steady_clock::now();
  HookRunResult result;
  result.handler_command = hook_handler_label(handler);
  try {
    result.outcome = run_kind(runner, handler, event, common, cancel, from_project);
  } catch (const std::exception& e) {
    // A handler never fails its caller; whatever escaped becomes an error result.
    result.outcome = outcome::Error{std::string("hook failed: ") + e.what(), -1};
  }
  // Placed after the catch so that the text of an exception is masked as well as a handler's own
  // answer.
  mask_known_secrets(result.outcome);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (std::holds_alternative<outcome::Timeout>(result.outcome)) {
    // Stopped at its limit, the hook decided nothing: the log says which one and after how long.
    const detail::Limit limit = handler_limit(handler);
    result.limit_ms = limit ? static_cast<std::uint64_t>(limit->count()) : 0;
    TEVRA_WARN(kRunnerLogTarget, "hook stopped at its time limit", log::str("event", hook_event_name(event)),
               log::str("handler", result.handler_command), log::field("limit_ms", result.limit_ms),
               log::field("elapsed_ms", result.elapsed_ms));
  }
  return result;
}

// Runs the handlers for an event in the order of their configuration and returns the results of
// those that ran. Handlers that were filtered out leave no entry, so a result's position does not
// tell which handler it came from.
std::vector<HookRunResult> hooks_run_event(std::shared_ptr<const HookRunner> runner, const HookInvocation& common,
                                           const HookEvent& event, const async::CancelToken& cancel) {
  std::vector<HookRunResult> results;
  // No runner gives an empty list, the same as an event with no hooks configured.
  if (!runner) return results;
  const std::string name(hook_event_name(event));
  const std::optional<std::string> subject = hook_event_match_subject(event);
  auto it = runner->hooks.find(name);
  if (it == runner->hooks.end()) return results;
  // Conditions work on UTF-8 text, so bytes in the path that are not valid UTF-8 are replaced
  // instead of causing a failure.
  const std::string cwd = base::utf8_lossy(common.cwd.native());
  for (const hook_config::HookMatcherGroup& group : it->second) {
    // An event without a subject skips this test, so all of its groups run whatever their matcher
    // says.
    if (subject && !hook_matcher_matches(group.matcher, *subject)) continue;
    for (const hook_config::RawHookHandler& handler : group.hooks) {
      // Checked before each handler, so none starts after a cancel; the results gathered up to
      // then are still returned.
      if (cancel.is_cancelled()) return results;
      if (!hook_if_condition_matches(handler, event, cwd)) continue;
      results.push_back(run_hook_handler(*runner, handler, event, common, cancel, group.from_project));
      // The first block settles the event and later handlers do not run, so a block can only be
      // the last entry in the results.
      if (std::holds_alternative<outcome::Block>(results.back().outcome)) return results;
    }
  }
  return results;
}

}  // namespace tevra::hooks
