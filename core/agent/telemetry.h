// The turn's trace and analytics seams. Spans and analytics are no-ops in this build (nothing is
// exported or sent unless a later exporter is configured); what they would carry is shaped here
// so that the turn driver calls them as it will later. Also the background-agent mailbox seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::agent {

// TEVRA_OTEL_OUTPUT_PREVIEW_BYTES read once: trimmed, an unsigned number; else 16384.
std::size_t otel_output_preview_bytes();
// The same rule for a given value of the variable.
std::size_t parse_preview_bytes(const char* value);

// The text within `limit` bytes, else cut at a character boundary followed by
// "…(truncated, {total} bytes total, limit {limit})".
std::string otel_truncate_preview(std::string_view text, std::size_t limit);

// What the driver knows of one model answer when it closes the turn's span.
struct LlmTurnSpanInput {
  std::string answer_text;
  std::vector<std::pair<std::string, std::string>> tool_calls;  // (id, name)
  std::string thinking_text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t duration_ms = 0;
  bool max_tokens_retry = false;
  std::uint32_t thinking_blocks = 0;
  std::uint32_t tool_use_count = 0;
  std::optional<std::uint64_t> ttft_ms;
  std::optional<std::string> finish_reason;
};

// The current model turn's span slot.
struct LlmTurnSpan {
  std::mutex mu;
  bool finished = false;  // guarded by mu
  nlohmann::ordered_json attributes;  // what an exporter would receive; guarded by mu
};

// Completes the span once: builds its attributes and marks it finished; false when it already
// was (or there is none).
bool otel_llm_turn_span(LlmTurnSpan* span, const LlmTurnSpanInput& input);

// Analytics of a submitted task: sends nothing until an analytics sender is configured.
void report_task_submit(std::string_view prompt_text);

// The outcome of a call cut short by cancellation.
struct CancelledToolResult {
  std::size_t index = 0;
  std::string call_id;
  std::string tool_name;
  std::string input;
  std::string content = "cancelled";
  std::string status = "cancelled";
  std::uint64_t elapsed_ms = 0;
};
CancelledToolResult cancelled_tool_result(std::size_t index, std::string call_id, std::string tool_name,
                                          std::chrono::nanoseconds elapsed, std::string input);

// The next path of the set with the root prefix (and its separator) removed; the whole path when
// it does not start with the root.
std::string next_relative_path(std::set<std::string>::const_iterator& it, std::string_view root);

// The background agents' mailbox as the turn driver reaches it; the background-agents code
// provides it.
class BackgroundMailbox {
 public:
  virtual ~BackgroundMailbox() = default;
  // Marks every pending completion notice delivered, under the mailbox lock.
  virtual void mark_notices_delivered() = 0;
};
inline void mailbox_mark_notices_delivered(BackgroundMailbox* mailbox) {
  if (mailbox != nullptr) mailbox->mark_notices_delivered();
}

}  // namespace tevra::agent
