/*
 * Writes the phases of a tool call to the configured sinks, skipping a writer, task log or span
 * list that is not set. The span list is the state shared between phases: `begin_answer` sizes it,
 * `open_span` stores a span at the call's index, and `finished` takes that span out and ends it.
 * So `begin_answer` has to run before the first `open_span`, and a call must keep one index
 * throughout.
 */
#include "core/agent/call_reporter.h"

#include <algorithm>
#include <utility>

#include "core/base/time.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/otel/spans.h"
#include "core/task_log/preview.h"

namespace tevra::agent {
namespace {

// The call's input for a span: its redacted JSON preview, or a text preview of input that does
// not parse.
std::string span_args_preview(const CallRecord& call) {
  const nlohmann::json* input = call.preview_input();
  // A null preview means `input` holds an error, the case in which the record still keeps
  // `raw_input`.
  if (input == nullptr) return task_log::text_preview(call.raw_input, 4096).text;
  return task_log::json_value_preview(*input).value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append(session::SharedSessionWriter& writer, session::SessionRecord record, std::string_view what,
            std::string_view target) {
  if (auto r = writer.append(std::move(record)); !r) TEVRA_WARN(target, what, log::field("e", r.error().to_string()));
}

void end_span(const otel::SpanPtr& span, const FinishedRecord& r, const std::string& text) {
  const std::string preview = task_log::text_preview(text, 2048).text;
  // Cut from `preview`, not from `text`, so a configured limit above 2048 brings back no more of
  // the result.
  const std::string output = otel::otel_truncate_preview(preview, otel::otel_output_preview_bytes());
  // Clamped before the cast: an unsigned count above INT64_MAX, such as 2^63, would otherwise turn
  // negative.
  const auto duration = static_cast<std::int64_t>(std::min<std::uint64_t>(r.elapsed_ms, INT64_MAX));
  // The span goes by the record's own `is_error`; the flag passed to `finished` reaches the other
  // sinks only.
  if (!r.is_error) {
    otel::otel_span_finish(span,
                           {{"tool.ok", true},
                            {"tevra.tool.duration_ms", duration},
                            {"tool.result.preview", preview},
                            {"output", output},
                            {"tevra.tool.cancelled", r.kind && *r.kind == "cancelled"}},
                           otel::Status::ok());
    return;
  }
  // Added before the finish, since an ended span takes no more events. It carries the whole
  // `text`, not the preview.
  span->add_event("exception", {{"exception.message", text}, {"exception.stacktrace", std::string()}});
  otel::otel_span_finish(span,
                         {{"tool.ok", false},
                          {"tevra.tool.duration_ms", duration},
                          {"tool.result.preview", preview},
                          {"output", output},
                          {"error", text},
                          {"tevra.error.class", r.kind.value_or("tool")},
                          {"tevra.error.message", text}},
                         otel::Status::error(text));
}

}  // namespace

void CallReporter::begin_answer(std::size_t calls) const {
  // The new length is also the bound for later indexes: after 3 calls, 0 to 2 have a slot and 3 is
  // ignored.
  if (s_.spans != nullptr) s_.spans->assign(calls, nullptr);
}

otel::SpanPtr CallReporter::open_span(std::size_t index, const CallRecord& call,
                                      std::string_view permission_class) const {
  if (!s_.turn_span || !s_.turn_span->context().valid()) return nullptr;
  auto span = otel::otel_agent_tracer().start_span("tevra.tool_call", s_.turn_span);
  // A span that does not record skips the costly input preview, but is still stored and returned.
  if (span->recording()) {
    const std::string args = span_args_preview(call);
    span->set_attributes({{"vimbrast.span_type", std::string("tool")},
                          {"tool.call_id", call.id},
                          {"tool.name", call.name},
                          {"tool.args", args},
                          {"input", otel::otel_truncate_preview(args, otel::otel_input_preview_limit())},
                          {"tool_call_id", call.id},
                          {"tevra.tool.permission_class", std::string(permission_class)},
                          {"tevra.session_id", s_.session_id.value_or("")}});
  }
  // The list and the caller share the span. Without a slot only the caller holds it, and
  // `finished` finds nothing to end.
  if (s_.spans != nullptr && index < s_.spans->size()) (*s_.spans)[index] = span;
  return span;
}

void CallReporter::started(const CallRecord& call) const {
  // Text that is no input is wrapped to stay valid JSON: `{oops` is shown as
  // `{"raw_input":"{oops"}`, and an empty text as an empty `raw_input`.
  nlohmann::json shown = call.input ? *call.input : nlohmann::json{{"raw_input", call.raw_input}};
  agent_event_forward(s_.events, AgentEvent{ev::ToolCallStart{ToolCall{call.id, call.name, std::move(shown)}}},
                      "tool call start", log::targets::kCoreAgentDispatch);
}

void CallReporter::decided(const std::string& id, const std::string& name, const nlohmann::json& input) const {
  if (s_.writer) {
    append(*s_.writer, session::SessionRecord{session::rec::ToolCallRecord{base::now(), id, name, input}},
           "failed to write tool call record", log::targets::kCoreAgent);
  }
  // With no turn known, the call is neither counted nor recorded here.
  if (s_.task_log != nullptr && s_.turn) {
    s_.task_log->count_tool_call(name);
    task_log::TaskToolCall ev;
    ev.turn_idx = *s_.turn;
    ev.call_id = id;
    ev.tool_name = name;
    ev.args_json = task_log::json_value_preview(input);
    s_.task_log->recorder()->record(task_log::AgentTaskEvent{std::move(ev)});
  }
}

void CallReporter::finished(std::size_t index, const FinishedRecord& r, const std::string& text, bool is_error,
                            bool task_log_entry) const {
  if (s_.writer) {
    append(*s_.writer, session::rec::ToolResultRecord{base::now(), r.call_id, is_error, text},
           "failed to write tool result record", log::targets::kCoreAgent);
  }
  if (!agent_event_send(s_.events,
                        ev::ToolCallResult{ToolResult{r.call_id, is_error, text, r.declined}, r.elapsed_ms})) {
    TEVRA_WARN(log::targets::kCoreAgent, "forward tool call result", log::str("e", "channel closed"));
  }
  if (s_.spans != nullptr && index < s_.spans->size() && (*s_.spans)[index]) {
    // The slot is emptied as the span is taken, so a second report for this index cannot end it
    // twice.
    end_span(std::exchange((*s_.spans)[index], nullptr), r, text);
  }
  if (task_log_entry && s_.task_log != nullptr && s_.task_log->active()) {
    task_log::TaskToolResult ev;
    // Unlike in `decided`, an unknown turn does not drop the entry; it is filed under turn 0.
    ev.turn_idx = s_.turn.value_or(0);
    ev.call_id = r.call_id;
    ev.ok = !is_error;
    ev.duration_ms = r.elapsed_ms;
    ev.result_preview = task_log::ToolResultPreview{task_log::text_preview(text, task_log::kToolResultPreviewLimit)};
    s_.task_log->record_if_active(task_log::AgentTaskEvent{std::move(ev)});
  }
}

}  // namespace tevra::agent
