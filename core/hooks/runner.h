// The hook runner: which configured handlers apply to an event (matchers and `if` conditions),
// running them one at a time, and what each run yields. The agent loop, the tool-call dispatcher
// and the `hooks` subcommand's test mode raise events through `hooks_run_event`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/hook_config/config.h"
#include "core/hook_config/matcher.h"
#include "core/hooks/input.h"
#include "core/hooks/output.h"
#include "core/log/targets.h"

namespace tevra::provider {
class ModelProvider;
}

namespace tevra::hooks {

// The log target of every runner and handler warning.
inline constexpr std::string_view kRunnerLogTarget = log::targets::kCoreHooksRunner;

namespace outcome {
struct Allow {
  HookOutput output;  // every member absent when the handler answered nothing
  bool operator==(const Allow&) const = default;
};
struct Block {
  std::string reason;
  bool operator==(const Block&) const = default;
};
struct Error {
  std::string message;
  std::int32_t code = -1;
  bool operator==(const Error&) const = default;
};
struct Timeout {
  bool operator==(const Timeout&) const = default;
};
}  // namespace outcome

using HookOutcome = std::variant<outcome::Allow, outcome::Block, outcome::Error, outcome::Timeout>;

// What a handler runs: the command text, "http:<url>", "mcp_tool:<server>/<tool>", "prompt" or
// "agent".
std::string hook_handler_label(const hook_config::RawHookHandler& handler);

// "allow", "block", "error", "timeout".
std::string_view hook_outcome_word(const HookOutcome& outcome);
// 0 for allow, 2 for block, the carried code for error, -1 for timeout.
std::int32_t hook_outcome_exit_code(const HookOutcome& outcome);

struct HookRunResult {
  HookOutcome outcome;
  std::string handler_command;  // the command text, "http:<url>", "mcp_tool:<server>/<tool>", "prompt", "agent"
  std::uint64_t elapsed_ms = 0;
  std::uint64_t limit_ms = 0;  // a timeout: the time limit the handler ran into
};

// What `mcp_tool` hooks need of the MCP client: call one tool of a connected server and flatten
// its result's content into one text. The error is the MCP error's display text. The call must
// end soon after `cancel` fires; the runner fires it when the hook's time limit is reached.
class HookMcpTools {
 public:
  virtual ~HookMcpTools() = default;
  virtual std::expected<std::string, std::string> call_tool_text(std::string_view server, std::string_view tool,
                                                                 const nlohmann::json& arguments,
                                                                 const async::CancelToken& cancel) const = 0;
};

// The shared runner state. Never changed while a run may use it: the setters below copy it when
// it is shared.
struct HookRunner {
  std::map<std::string, std::vector<hook_config::HookMatcherGroup>> hooks;
  std::optional<std::string> hook_model;
  std::optional<std::string> managed_dir;
  std::shared_ptr<const HookMcpTools> mcp_manager;
  std::shared_ptr<const provider::ModelProvider> provider;
};

std::shared_ptr<HookRunner> hook_runner_new(hook_config::HooksConfig hooks);
// Each returns the runner with the field set: the same object when the caller held the only
// reference, else a changed copy (runs in progress keep the old state).
std::shared_ptr<HookRunner> hook_runner_set_shared(std::shared_ptr<HookRunner> runner,
                                                   std::shared_ptr<const HookMcpTools> mcp_manager);
std::shared_ptr<HookRunner> hook_runner_set_model(std::shared_ptr<HookRunner> runner,
                                                  std::shared_ptr<const provider::ModelProvider> provider,
                                                  std::optional<std::string> hook_model);
std::shared_ptr<HookRunner> hook_runner_set_context(std::shared_ptr<HookRunner> runner,
                                                    std::optional<std::string> managed_dir);

// The text a group's matcher is tested on; none for events without a subject.
std::optional<std::string> hook_event_match_subject(const HookEvent& event);

// Whether a group's matcher selects the event's subject (core/hook_config/matcher.h).
using hook_config::hook_matcher_matches;

// Whether the handler's `if` rule lets it run for this event; `cwd` is the hook input's.
bool hook_if_condition_matches(const hook_config::RawHookHandler& handler, const HookEvent& event,
                               std::string_view cwd);

// Block (decision "block", permissionDecision "deny" or continue false) or allow with the output.
HookOutcome hook_output_outcome(HookOutput output);

// The non-blank additional contexts of allowing results, untrimmed, in result order.
std::vector<std::string> collect_hook_additional_context(const std::vector<HookRunResult>& results);

// Runs one handler to its result; never fails. When `cancel` fires the handler is abandoned (a
// command hook's whole process group is killed) and the result is an error "hook cancelled".
// A handler `from_project` (a group of a project's settings file) gets neither the variables
// secrets.env set nor their values in its headers.
HookRunResult run_hook_handler(const HookRunner& runner, const hook_config::RawHookHandler& handler,
                               const HookEvent& event, const HookInvocation& common, const async::CancelToken& cancel,
                               bool from_project = false);

// One event: the applying handlers one at a time in configuration order, stopping after the
// first block, or when `cancel` fires.
std::vector<HookRunResult> hooks_run_event(std::shared_ptr<const HookRunner> runner, const HookInvocation& common,
                                           const HookEvent& event, const async::CancelToken& cancel);

}  // namespace tevra::hooks
