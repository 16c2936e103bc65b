// The tool-call dispatcher: decides every call of one model response, in call order, before any
// of them runs (argument check, unknown names, hooks, permission rules, the read-path check,
// sandbox and approval policy, the user's answer, the stall check). The turn driver calls it and
// hands the outcomes to the call runner (call_runner.h).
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
#include "core/agent/call_record.h"
#include "core/agent/call_reporter.h"
#include "core/agent/vocabulary.h"
#include "core/agent/permission.h"
#include "core/agent/read_paths.h"
#include "core/agent/tool_hooks.h"
#include "core/hooks/runner.h"
#include "core/otel/trace.h"
#include "core/session/writer.h"
#include "core/task_log/context.h"
#include "core/tools/registry.h"
#include "core/tools/tool.h"

namespace tevra::agent {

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

// Where the dispatcher and the turn report the calls of one answer (call_reporter.h).
CallReporter::Sinks call_report_sinks(const DispatchParams& params);

// One outcome per call, in call order.
std::vector<ToolCallOutcome> dispatch_tool_calls(const DispatchParams& params, const std::vector<CallRecord>& calls);

// The text for a name not in the tool set: with the nearest candidate within
// max(2, longer byte length / 4) edits, a "did you mean" or the deferred-tool hint.
std::string unknown_tool_text(std::string_view name, std::span<const std::string> candidates,
                              const tools::ToolSet& tool_set);

}  // namespace tevra::agent
