// The span operations the agent calls: previews, the provider family, prompt and answer records,
// events, the task span's single end and its error and cancel ends. Every operation takes a
// span that may be a no-op, so callers need not ask whether tracing is on.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/otel/trace.h"

namespace tevra::otel {

// The preview limits: TEVRA_OTEL_INPUT_PREVIEW_BYTES and TEVRA_OTEL_OUTPUT_PREVIEW_BYTES, each read
// once, trimmed, an unsigned number; else 16384. 0 means no cutting.
std::size_t otel_input_preview_limit();
std::size_t otel_output_preview_bytes();
// The same rule for a given value of such a variable.
std::size_t parse_preview_bytes(const char* value);

// The whole text within `limit` bytes (or for a limit of 0); else cut at a character boundary
// with "…(truncated, {total} bytes total, limit {limit})".
std::string otel_truncate_preview(std::string_view text, std::size_t limit);

// "Anthropic", "OpenAI", "Mock" or the trimmed name (an empty name gives "OpenAI").
std::string otel_gen_ai_system(std::string_view provider_name);

// `input`, `tevra.user_prompt` and the "gen_ai.user.message" event; nothing for an empty prompt.
void otel_record_user_prompt(const SpanPtr& span, std::string_view prompt);
// `output` and the "gen_ai.assistant.message" event; nothing for an empty text.
void otel_record_output_preview(const SpanPtr& span, std::string_view text);
// Sets the attributes in order, the status when given, and ends the span.
void otel_span_finish(const SpanPtr& span, Attributes attributes, std::optional<Status> status);
// `tevra.error.message`, status error with the message, end.
void otel_set_error_message(const SpanPtr& span, std::string_view message);

// The task span, ended once: the first end wins.
struct TaskSpan {
  std::mutex mu;
  SpanPtr span;
  bool ended = false;  // guarded by mu
};

void task_span_end(const std::shared_ptr<TaskSpan>& task, Attributes attributes, std::optional<Status> status);
void task_span_end_error(const std::shared_ptr<TaskSpan>& task, std::string_view message);
// `tevra.finish_reason` "cancelled", status error "user".
void otel_finish_cancelled(const std::shared_ptr<TaskSpan>& task);
// The "state_change" event from "running" to `state`, while the span has not ended.
void otel_state_change_event(const std::shared_ptr<TaskSpan>& task, std::string_view state);
// Sets an attribute while the task span has not ended.
void task_span_set(const std::shared_ptr<TaskSpan>& task, std::string_view key, AttrValue value);
// The span while it has not ended, else null.
SpanPtr task_span_live(const std::shared_ptr<TaskSpan>& task);

// The parent of a sub-agent: the ids of the tool-call span that started it and the parent
// agent's session id.
struct ParentLink {
  TraceId trace_id{};
  SpanId span_id{};
  std::string parent_session_id;
};

// The link from ids in lower-case hex (32 and 16 digits); none when either is malformed.
std::optional<ParentLink> parent_link_from_hex(std::string_view trace_hex, std::string_view span_hex,
                                               std::string parent_session_id);

}  // namespace tevra::otel
