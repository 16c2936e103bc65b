/*
 * Turns task events into single JSON lines and back, driven by tables. Each record has a table of
 * keys and members, and each of the two variants has a tag key with its tag names. One set of
 * tables serves both writing and reading, so a change here alters the log format in both
 * directions. Writing goes from serialize_task_event through append_task_event; reading goes from
 * read_task_events, line by line, through parse_task_event.
 */
#include "core/task_log/event.h"

#include "core/json/json.h"
#include "core/session/lines.h"

// The descriptions live here, beside the only instantiations of the reader and the writer.

namespace tevra::json {

namespace t = tevra::task_log;

// A time is a JSON string in both directions. The offset that was read is not kept, since
// EventTime holds only the instant: 09:05:09Z comes back out as 17:05:09+08:00.
template <>
struct Codec<t::EventTime> {
  static std::string expecting() { return "an RFC 3339 formatted date and time string"; }
  static Status read(Reader& rd, const Value& v, t::EventTime& out) {
    if (v.kind != Kind::kString) return std::unexpected(rd.invalid_type(v, expecting()));
    auto parsed = base::parse_rfc3339(v.text);
    // The parser's own message is passed on, and `out` is set only once the text has parsed.
    if (!parsed) return std::unexpected(rd.custom(std::string(parsed.error().to_string()), v));
    out.instant = *parsed;
    return {};
  }
  static void write(Writer& w, const t::EventTime& v) { w.string(base::format_rfc3339_record(v.instant)); }
};

// The order of the F entries is the order of the members in the written line, so moving one
// changes the output. R lets F name a member without repeating the record type.
#define PAVIX_RECORD(T, NAME, ...)                             \
  template <>                                                  \
  struct Describe<T> {                                         \
    using R = T;                                               \
    static constexpr std::string_view name = NAME;             \
    static inline const auto fields = std::tuple{__VA_ARGS__}; \
  }
// __VA_OPT__ drops the comma when no option follows: F("ts", ts) gives field("ts", &R::ts), while
// F("usage", usage, omit_if_none) passes the option as a third argument.
#define F(key, member, ...) field(key, &R::member __VA_OPT__(, ) __VA_ARGS__)

PAVIX_RECORD(t::TextPreview, "TextPreview", F("text", text), F("original_size_bytes", original_size_bytes),
             F("truncated", truncated));
PAVIX_RECORD(t::JsonValuePreview, "JsonValuePreview", F("value", value), F("original_size_bytes", original_size_bytes),
             F("truncated", truncated));
PAVIX_RECORD(t::BinaryResultPreview, "Binary", F("size_bytes", size_bytes));
PAVIX_RECORD(t::TaskTokenUsage, "TaskTokenUsage", F("input_tokens", input_tokens, omit_if_none),
             F("output_tokens", output_tokens, omit_if_none), F("total_tokens", total_tokens, omit_if_none));

PAVIX_RECORD(t::TaskStart, "TaskStart", F("ts", ts), F("prompt", prompt), F("model", model),
             F("reasoning_effort", reasoning_effort, omit_if_none), F("working_dir", working_dir));
PAVIX_RECORD(t::LlmConnecting, "LlmConnecting", F("ts", ts), F("turn_idx", turn_idx));
// Two ways to be empty: an unknown context_tokens is still written, as null, while a missing usage
// leaves no key at all.
PAVIX_RECORD(t::LlmRequest, "LlmRequest", F("ts", ts), F("turn_idx", turn_idx), F("duration_ms", duration_ms),
             F("tools_available", tools_available), F("message_count", message_count),
             F("context_tokens", context_tokens, null_if_none), F("usage", usage, omit_if_none));
PAVIX_RECORD(t::LlmResponse, "LlmResponse", F("ts", ts), F("turn_idx", turn_idx), F("duration_ms", duration_ms),
             F("text", text, omit_if_none), F("finish_reason", finish_reason, omit_if_none),
             F("logid", logid, omit_if_none), F("usage", usage, omit_if_none));
PAVIX_RECORD(t::TaskToolCall, "ToolCall", F("ts", ts), F("turn_idx", turn_idx), F("call_id", call_id),
             F("tool_name", tool_name), F("args_json", args_json));
PAVIX_RECORD(t::TaskToolResult, "ToolResult", F("ts", ts), F("turn_idx", turn_idx), F("call_id", call_id), F("ok", ok),
             F("duration_ms", duration_ms), F("result_preview", result_preview));
PAVIX_RECORD(t::ToolStall, "ToolStall", F("ts", ts), F("turn_idx", turn_idx), F("call_id", call_id),
             F("tool_name", tool_name), F("args_hash", args_hash), F("repeated_count", repeated_count),
             F("prior_result_hash", prior_result_hash));
PAVIX_RECORD(t::StateChange, "StateChange", F("ts", ts), F("turn_idx", turn_idx, omit_if_none), F("from", from),
             F("to", to), F("reason", reason, omit_if_none));
PAVIX_RECORD(t::Error, "Error", F("ts", ts), F("turn_idx", turn_idx, omit_if_none), F("message", message));
PAVIX_RECORD(t::TaskEnd, "TaskEnd", F("ts", ts), F("duration_ms", duration_ms), F("total_tokens", total_tokens),
             F("tool_counts", tool_counts));
PAVIX_RECORD(t::TaskCancelled, "TaskCancelled", F("ts", ts), F("reason", reason));

#undef F
#undef PAVIX_RECORD

// The tag is written into the preview's own object, as in {"kind":"binary","size_bytes":10}.
template <>
struct Describe<t::ToolResultPreview> {
  static constexpr std::string_view name = "ToolResultPreview";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> tags{"text", "binary"};
};

template <>
struct Describe<t::AgentTaskEvent> {
  static constexpr std::string_view name = "AgentTaskEvent";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "event";
  // Matched to the variant's alternatives by index, so a new kind must take the same place in both
  // lists. With fewer than 11 names the array would still compile, its last entries empty.
  static constexpr std::array<std::string_view, 11> tags{
      "task_start", "llm_connecting", "llm_request", "llm_response", "tool_call",     "tool_result",
      "tool_stall", "state_change",   "error",       "task_end",     "task_cancelled"};
};

}  // namespace tevra::json

namespace tevra::task_log {

// The view points at a string literal, so it outlives the event.
std::string_view event_kind_name(const AgentTaskEvent& event) {
  return json::Describe<AgentTaskEvent>::tags[event.index()];
}

std::expected<void, TaskLogError> append_task_event(std::string& out, const AgentTaskEvent& event) {
  auto st = json::append_json(out, event);
  if (!st) return std::unexpected(TaskLogError::invalid_data(st.error().to_string()));
  return {};
}

std::expected<std::string, TaskLogError> serialize_task_event(const AgentTaskEvent& event) {
  std::string out;
  out.reserve(128);
  auto st = append_task_event(out, event);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::ReadResult<AgentTaskEvent> parse_task_event(std::string_view line) {
  return json::read_json_line<AgentTaskEvent>(line);
}

std::expected<std::vector<AgentTaskEvent>, TaskLogError> read_task_events(const std::filesystem::path& path) {
  std::vector<AgentTaskEvent> events;
  auto st = session::for_each_line(path, [&](std::string_view line, std::uint64_t) {
    auto event = parse_task_event(session::strip_cr(line));
    // The reason a line failed is dropped here; to see it, pass the line to parse_task_event.
    if (event) events.push_back(std::move(*event));
    return true;
  });
  // Events gathered before the failure are not returned; the caller gets the code and message of
  // the read error instead.
  if (!st) return std::unexpected(TaskLogError{TaskLogError::Kind::kIo, st.error().code, st.error().message});
  return events;
}

}  // namespace tevra::task_log
