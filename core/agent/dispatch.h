// The tool-call dispatcher: decides every call of one model response, in call order, before any
// of them runs (argument check, unknown names, hooks, permission rules, the read-path check,
// sandbox and approval policy, the user's answer, the stall check), and the call runner that
// runs a cleared call. The turn driver calls both.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/agent_config.h"
#include "core/agent/vocabulary.h"
#include "core/agent/permission.h"
#include "core/hooks/runner.h"
#include "core/otel/trace.h"
#include "core/session/writer.h"
#include "core/task_log/context.h"
#include "core/tools/registry.h"
#include "core/tools/tool.h"

namespace tevra::agent {

using MonoTime = std::chrono::steady_clock::time_point;

// One call as the model produced it.
struct DispatchCall {
  std::string id;
  std::string name;
  std::string input;  // the raw JSON text
};

// Runs the handlers of one tool event and reports each outcome (hook_execution record,
// HookResult event, a system message as a "hook_message" warning). The dispatcher holds one
// only when hooks are configured.
class ToolHookRunner {
 public:
  virtual ~ToolHookRunner() = default;
  virtual std::vector<hooks::HookRunResult> run(const hooks::HookEvent& event, const async::CancelToken& cancel) = 0;
};

// The runner over the hooks configuration: hooks_run_event with the session's common input,
// then the report.
std::unique_ptr<ToolHookRunner> make_tool_hook_runner(std::shared_ptr<const hooks::HookRunner> runner,
                                                      hooks::HookInvocation common,
                                                      std::shared_ptr<session::SharedSessionWriter> writer,
                                                      EventSender events);

// Reports finished hook runs under `event_name`; `tool_name` is empty for events without one.
void report_hook_outcomes(std::string_view event_name, std::string_view tool_name,
                          const std::vector<hooks::HookRunResult>& results, session::SharedSessionWriter* writer,
                          const EventSender& events);

// "ask" when any allowing PreToolUse outcome says ask, else "allow" when any says allow.
std::optional<std::string> pretool_permission_decision(const std::vector<hooks::HookRunResult>& results);

// ---- outcomes ---------------------------------------------------------------------------------

struct FinishedOutcome {
  std::string call_id;
  std::string name;
  MonoTime start{};
  std::string text;
  std::optional<std::string> kind;
  bool is_error = true;
  std::uint64_t args_hash = 0;
  bool stalled = false;
};

// A call the finisher carries out itself (plan mode, final answer).
struct SpecialCall {
  std::string call_id;
  std::string name;
  std::size_t index = 0;
  nlohmann::json input;
  MonoTime start{};
  std::uint64_t args_hash = 0;
};
struct ExitPlanModeOutcome : SpecialCall {};
struct EnterPlanModeOutcome : SpecialCall {};
struct FinalAnswerOutcome : SpecialCall {};

struct RunOutcome {
  std::string call_id;
  std::string name;
  std::size_t index = 0;
  MonoTime start{};
  tools::ToolHandle tool;
  nlohmann::json input;  // after hook rewrites
  std::unique_ptr<tools::ToolContext> context;
  PermissionClass permission_class = PermissionClass::kRead;
  std::uint64_t args_hash = 0;
};

using ToolCallOutcome =
    std::variant<FinishedOutcome, ExitPlanModeOutcome, EnterPlanModeOutcome, FinalAnswerOutcome, RunOutcome>;

// ---- dispatch ---------------------------------------------------------------------------------

struct DispatchParams {
  std::optional<std::uint32_t> turn;  // task-log events only when known
  const tools::ToolSet* tool_set = nullptr;
  // Names of the agent's full tool list (deferred tools included), for unknown-name suggestions.
  std::vector<std::string> candidate_names;
  const AgentConfig* config = nullptr;
  SessionAllowList* allow_list = nullptr;
  std::shared_ptr<session::SharedSessionWriter> session_writer;
  EventSender events;
  std::shared_ptr<tools::ReadTracker> read_tracker;
  CallHistory* history = nullptr;
  std::optional<std::string> session_id;
  task_log::TaskLogContext* task_log = nullptr;
  std::uint32_t output_token_limit = 0;
  bool input_truncated = false;
  async::CancelToken cancel;
  ToolHookRunner* hooks = nullptr;  // null when no hooks are configured
  // Starts the hooks of an informational event without waiting (TaskCompleted, raised by the
  // tool call that completed the task); empty when no hooks are configured.
  std::function<void(hooks::HookEvent)> notify_hooks;
  // The span of the model request whose answer asked for the calls; when it holds a span, each
  // call gets a "tevra.tool_call" span under it, put into `tool_spans` at the call's index (the
  // turn driver ends them with the results).
  otel::SpanPtr turn_span;
  std::vector<otel::SpanPtr>* tool_spans = nullptr;
};

// One outcome per call, in call order.
std::vector<ToolCallOutcome> dispatch_tool_calls(const DispatchParams& params, const std::vector<DispatchCall>& calls);

// A fresh context for one call: copies of the folder, sandbox and identities, clones of the
// shared handles (missing guard-report and value maps made fresh; the shell failure table passed
// on as it is, one per agent), the managed folder and the agent's own background task id, the
// event sender, the turn's token and the session writer with its log path.
std::unique_ptr<tools::ToolContext> tool_context_from_config(const AgentConfig& config, const EventSender& events,
                                                             const async::CancelToken& cancel,
                                                             const std::shared_ptr<session::SharedSessionWriter>& writer,
                                                             std::string call_id, std::optional<std::string> session_id,
                                                             std::shared_ptr<tools::ReadTracker> read_tracker);

// ---- helpers the turn driver shares -------------------------------------------------------------

// SipHash-1-3 (zero keys) over the 8-byte little-endian length and the bytes.
std::uint64_t stable_str_hash(std::string_view text);
// Sorted keys, no blanks; scalars as the JSON writer prints them.
std::string canonical_json(const nlohmann::json& value);
std::uint64_t tool_args_hash(const nlohmann::json& input);

// The text for a name not in the tool set: with the nearest candidate within
// max(2, longer byte length / 4) edits, a "did you mean" or the deferred-tool hint.
std::string unknown_tool_text(std::string_view name, std::span<const std::string> candidates,
                              const tools::ToolSet& tool_set);

// "provider", "timeout" (a tool error mentioning a timeout), "tool", "other", "cancelled", "io".
std::string tool_error_kind(const AgentError& error);

// The read check of a read-class call. Paths are resolved as the file tools resolve them and
// judged lexically and, when they exist, again with links resolved against roots resolved the
// same way; the worst finding wins. Anything in the user's settings folders is sensitive and a
// key file there is kKeyFile (never read), except in `open_folders` (given where links lead: the
// loaded skills' folders, the session's side folder), which are read like the workspace.
struct ReadPathVerdict {
  enum class Kind { kFine, kSensitive, kOutside, kKeyFile };
  Kind kind = Kind::kFine;
  std::string path;  // as the input names it
};
ReadPathVerdict check_read_paths(std::span<const std::string> paths, std::string_view working_dir,
                                 std::span<const std::string> added_dirs,
                                 std::span<const std::string> open_folders = {});

// A path the exemption for the program's own folders must not cover: the credentials file and
// its lock, secrets.env and config.toml in a `.pavix` folder, in TEVRA_HOME, or (credentials)
// in PAVIX_HOME.
bool is_protected_settings_file(std::string_view absolute_path);

// ---- the call runner --------------------------------------------------------------------------

struct FinishedRecord {
  std::string call_id;
  std::string name;
  std::string text;
  // The result as the model gets it when the tool gave a list of parts (`text` is its text form).
  std::optional<std::vector<provider::ToolResultPart>> parts;
  bool is_error = false;
  // The user declined what the call asked (a plan-mode question); its text says so to the model.
  bool declined = false;
  std::optional<std::string> kind;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t elapsed_sub_ms_nanos = 0;
  std::size_t index = 0;
  std::uint64_t args_hash = 0;
  bool stalled = false;
  std::optional<StructuredFinalAnswer> final_answer;  // an accepted final answer
  // A valid final answer the guard refused (absent for input that is not a valid answer).
  std::optional<StructuredFinalAnswer> refused_final_answer;
};

// Runs a cleared call through call_boxed; an escaped exception becomes "tool panicked: {message}"
// with the kind "panic". The context is dropped when it returns.
FinishedRecord run_tool_call(RunOutcome outcome);

}  // namespace tevra::agent
