// One line of an agent's task log (events.jsonl): what the agent did at one moment of a task.
// The agent loop, the turn driver and the dispatcher build these and hand them to the recorder;
// the `tasks` subcommand reads them back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/time.h"
#include "core/json/error.h"
#include "core/task_log/error.h"
#include "core/task_log/preview.h"

namespace tevra::task_log {

// The moment an event was recorded; taken from the system clock when the event is built.
// Written at +08:00, read in any offset.
struct EventTime {
  base::Instant instant = base::now();
  EventTime() = default;
  EventTime(base::Instant t) : instant(t) {}  // implicit: events are built from instants
  friend bool operator==(const EventTime&, const EventTime&) = default;
};

// The names the turn driver uses in state_change events.
namespace state {
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCancelling = "cancelling";
inline constexpr std::string_view kNotifyingUi = "notifying_ui";
inline constexpr std::string_view kFinalizingCheckpoint = "finalizing_checkpoint";
inline constexpr std::string_view kFinished = "finished";
inline constexpr std::string_view kReasonUser = "user";
inline constexpr std::string_view kReasonTurnStall = "turn_stall";
inline constexpr std::string_view kReasonStopHookBlocking = "stop_hook_blocking";
inline constexpr std::string_view kReasonError = "error";  // task_cancelled only
}  // namespace state

struct TaskStart {
  EventTime ts;
  TextPreview prompt;
  std::string model;
  std::optional<std::string> reasoning_effort;  // "low", "medium", "high"
  std::filesystem::path working_dir;
};

struct LlmConnecting {
  EventTime ts;
  std::uint32_t turn_idx = 0;
};

struct LlmRequest {
  EventTime ts;
  std::uint32_t turn_idx = 0;
  std::uint64_t duration_ms = 0;
  std::vector<std::string> tools_available;
  std::uint64_t message_count = 0;
  std::optional<std::uint64_t> context_tokens;  // written as null when unknown
  std::optional<TaskTokenUsage> usage;
};

struct LlmResponse {
  EventTime ts;
  std::uint32_t turn_idx = 0;
  std::uint64_t duration_ms = 0;
  std::optional<TextPreview> text;
  std::optional<std::string> finish_reason;  // "end_turn", "tool_use", "max_tokens" or the service's
  std::optional<std::string> logid;
  std::optional<TaskTokenUsage> usage;
};

struct TaskToolCall {
  EventTime ts;
  std::uint32_t turn_idx = 0;
  std::string call_id;
  std::string tool_name;
  JsonValuePreview args_json;
};

struct TaskToolResult {
  EventTime ts;
  std::uint32_t turn_idx = 0;
  std::string call_id;
  bool ok = true;
  std::uint64_t duration_ms = 0;
  ToolResultPreview result_preview;
};

struct ToolStall {
  EventTime ts;
  std::uint32_t turn_idx = 0;
  std::string call_id;
  std::string tool_name;
  std::uint64_t args_hash = 0;
  std::uint64_t repeated_count = 0;
  std::uint64_t prior_result_hash = 0;
};

struct StateChange {
  EventTime ts;
  std::optional<std::uint32_t> turn_idx;
  std::string from;
  std::string to;
  std::optional<std::string> reason;
};

struct Error {
  EventTime ts;
  std::optional<std::uint32_t> turn_idx;
  TextPreview message;
};

struct TaskEnd {
  EventTime ts;
  std::uint64_t duration_ms = 0;
  std::uint64_t total_tokens = 0;
  std::map<std::string, std::uint64_t> tool_counts;  // ordered by name bytes
};

struct TaskCancelled {
  EventTime ts;
  std::string reason;  // "user" or "error"
};

// Tagged on "event" with the snake-case kind name; the alternatives stand in the kinds' fixed
// order.
struct AgentTaskEvent : std::variant<TaskStart, LlmConnecting, LlmRequest, LlmResponse, TaskToolCall, TaskToolResult,
                                     ToolStall, StateChange, Error, TaskEnd, TaskCancelled> {
  using variant::variant;
};

// The kind name of an event ("task_start", ...).
std::string_view event_kind_name(const AgentTaskEvent& event);

// Appends the compact JSON of the event (no line end) to `out`. Fails only when working_dir is not
// UTF-8 ("path contains invalid UTF-8 characters"); `out` is then left as it was.
std::expected<void, TaskLogError> append_task_event(std::string& out, const AgentTaskEvent& event);
std::expected<std::string, TaskLogError> serialize_task_event(const AgentTaskEvent& event);

// Reads one line of events.jsonl; the error is the record reader's.
json::ReadResult<AgentTaskEvent> parse_task_event(std::string_view line);

// Every readable event of an events.jsonl in file order. Lines that do not read (a line torn by a
// crash, a blank line) are skipped; only a file that cannot be read fails.
std::expected<std::vector<AgentTaskEvent>, TaskLogError> read_task_events(const std::filesystem::path& path);

}  // namespace tevra::task_log
