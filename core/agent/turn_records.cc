/*
 * Turns a finished model answer into what is kept of it: a JSON response for the session log, an
 * event for the task log and plain text of its thinking. record_turn_response builds its JSON with
 * turn_response_json, which in turn uses stop_reason_word and, for calls recorded elsewhere,
 * without_long_strings. Both session writers stamp the record with the current time, append it and
 * only log a failure, so the caller gets no sign of one. The timing helpers work on monotonic
 * instants and clamp negative spans to zero.
 */
#include "core/agent/turn_records.h"

#include <fmt/format.h>

#include <limits>

#include "core/base/time.h"
#include "core/json/nlohmann_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/task_log/preview.h"

namespace tevra::agent {

// The static is set once, on the first call, even when threads race for it. Code that wants this
// to stand for the start of the process has to call it early.
std::chrono::steady_clock::time_point process_start_instant() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

std::pair<std::uint64_t, std::uint64_t> duration_as_millis(std::chrono::nanoseconds d) {
  // Without this check a negative count would wrap to a huge unsigned value in the cast below. For
  // a positive one, 2500000 ns gives {2, 500000}.
  if (d.count() <= 0) return {0, 0};
  const auto ns = static_cast<std::uint64_t>(d.count());
  return {ns / 1000000, ns % 1000000};
}

std::pair<std::uint64_t, std::uint64_t> instant_diff_millis(std::chrono::steady_clock::time_point later,
                                                            std::chrono::steady_clock::time_point earlier) {
  if (later <= earlier) return {0, 0};
  return duration_as_millis(std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier));
}

std::string thinking_blocks_text(const std::vector<provider::ContentBlock>& blocks) {
  std::string out;
  // A flag rather than a test for empty `out`, because a thinking block may itself be empty: ""
  // followed by "b" gives "\n\nb", so each block keeps its place.
  bool first = true;
  for (const auto& b : blocks) {
    std::string piece;
    if (const auto* t = std::get_if<provider::block::Thinking>(&b)) {
      piece = t->thinking;
    } else if (const auto* r = std::get_if<provider::block::RedactedThinking>(&b)) {
      piece = "[redacted thinking " + std::to_string(r->data.size()) + " bytes]";
    } else {
      continue;
    }
    if (!first) out += "\n\n";
    first = false;
    out += piece;
  }
  return out;
}

std::string stop_reason_word(const StopReason& reason) {
  switch (reason.kind) {
    case StopReason::Kind::kEndTurn: return "end_turn";
    case StopReason::Kind::kToolUse: return "tool_use";
    case StopReason::Kind::kMaxTokens: return "max_tokens";
    case StopReason::Kind::kCancelled: return "cancelled";
    case StopReason::Kind::kOther: return reason.other;
  }
  // Reached only if `kind` holds a value outside the cases above; it is then treated like kOther.
  return reason.other;
}

namespace {

// `value` with every string longer than kInputRecordedOnceBytes replaced by a note: the call's
// tool_call record holds it whole.
nlohmann::json without_long_strings(const nlohmann::json& value, const std::string& call_id) {
  // The length is in bytes and the limit itself still fits: a string of 65536 bytes is kept, one
  // of 65537 becomes the note.
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() <= kInputRecordedOnceBytes) return value;
    return fmt::format("[{} bytes, whole in the tool_call record of {}]", text.size(), call_id);
  }
  // Works on a copy, so the call's own input is untouched. Keys are kept whatever their length;
  // only values are replaced, at any depth.
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = without_long_strings(member, call_id);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(without_long_strings(item, call_id));
    return out;
  }
  return value;
}

}  // namespace

nlohmann::json turn_response_json(std::string_view model, std::string_view answer_text,
                                  const std::vector<provider::ContentBlock>& blocks,
                                  const std::vector<CallRecord>& tool_calls, const StopReason& stop,
                                  const std::optional<TokenUsage>& usage, const std::optional<std::string>& logid,
                                  const std::set<std::string>& recorded_apart) {
  // The order is fixed, whatever the order of `blocks`: thinking first, then the text, then the
  // tool calls. Text blocks inside `blocks` are skipped, because the text comes from `answer_text`
  // and would otherwise appear twice.
  nlohmann::json content = nlohmann::json::array();
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<provider::block::Thinking>(&b)) {
      nlohmann::json j{{"type", "thinking"}, {"thinking", t->thinking}};
      // A missing signature leaves the key out rather than writing null.
      if (t->signature) j["signature"] = *t->signature;
      content.push_back(std::move(j));
    } else if (const auto* r = std::get_if<provider::block::RedactedThinking>(&b)) {
      content.push_back(nlohmann::json{{"type", "redacted_thinking"}, {"data", r->data}});
    }
  }
  if (!answer_text.empty()) content.push_back(nlohmann::json{{"type", "text"}, {"text", answer_text}});
  for (const auto& call : tool_calls) {
    content.push_back(
        nlohmann::json{{"type", "tool_use"},
                       {"id", call.id},
                       {"name", call.name},
                       {"input", recorded_apart.contains(call.id) ? without_long_strings(call.history_input(), call.id)
                                                                  : call.history_input()}});
  }
  // The order of the keys here does not matter: nlohmann::json sorts object keys, so "content"
  // comes first in the written text.
  nlohmann::json out{{"content", std::move(content)},
                     {"model", model},
                     {"role", "assistant"},
                     {"stop_reason", stop_reason_word(stop)}};
  // The two optional values differ when absent: "logid" is left out, while "usage" is always
  // present and null.
  if (logid) out["logid"] = *logid;
  if (usage) {
    out["usage"] = nlohmann::json{{"input_tokens", usage->input},
                                  {"output_tokens", usage->output},
                                  {"cache_creation", usage->cache_creation},
                                  {"cache_read", usage->cache_read}};
  } else {
    out["usage"] = nullptr;
  }
  return out;
}

void record_turn_response(session::SharedSessionWriter& writer, std::uint32_t turn_index, std::uint32_t request_index,
                          std::string_view model, std::string_view answer_text,
                          const std::vector<provider::ContentBlock>& blocks, const std::vector<CallRecord>& tool_calls,
                          const StopReason& stop, const std::optional<TokenUsage>& usage,
                          const std::optional<std::string>& logid, const std::set<std::string>& recorded_apart) {
  session::rec::TurnResponse rec{
      base::now(), turn_index, request_index, std::string(model),
      turn_response_json(model, answer_text, blocks, tool_calls, stop, usage, logid, recorded_apart)};
  if (auto r = writer.append(session::SessionRecord{std::move(rec)}); !r) {
    TEVRA_WARN(log::targets::kCoreAgent, "failed to write turn response", log::field("e", r.error().to_string()));
  }
}

void record_governance_event(session::SharedSessionWriter& writer, std::string_view kind, nlohmann::json detail) {
  session::rec::GovernanceEvent rec{base::now(), std::string(kind), std::move(detail)};
  if (auto r = writer.append(session::SessionRecord{std::move(rec)}); !r) {
    // Logs the parameter `kind`, since `rec` has been moved into the append by now.
    TEVRA_WARN(log::targets::kCoreAgent, "failed to write governance event", log::field("e", r.error().to_string()),
               log::str("kind", kind));
  }
}

void record_task_event_with_preview(task_log::TaskLogContext& context, std::uint32_t turn_index,
                                    std::uint64_t duration_ms, const std::optional<std::string>& answer_text,
                                    const std::optional<std::string>& stop_word,
                                    const std::optional<std::string>& logid, const std::optional<TokenUsage>& usage) {
  task_log::LlmResponse ev;
  ev.turn_idx = turn_index;
  ev.duration_ms = duration_ms;
  // An empty answer is treated like a missing one, so `ev.text` is left as it was constructed.
  if (answer_text && !answer_text->empty()) {
    ev.text = task_log::text_preview(*answer_text, task_log::kResponsePreviewLimit);
  }
  ev.finish_reason = stop_word;
  ev.logid = logid;
  if (usage) {
    // Only input and output tokens are passed on; the cache counts do not reach the task log from
    // here. The usage must be added to the context before `ev` is moved into the event below.
    ev.usage = task_log::task_token_usage(usage->input, usage->output);
    context.add_usage(*ev.usage);
  }
  context.record_if_active(task_log::AgentTaskEvent{std::move(ev)});
}

}  // namespace tevra::agent
