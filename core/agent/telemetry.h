// The agent's side of tracing: the model request's span, the session statistics with the
// session span's end and its guard, and small results the turn driver shares. Also the
// background-agent mailbox seam.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/otel/spans.h"

namespace tevra::agent {

using otel::otel_output_preview_bytes;
using otel::otel_truncate_preview;
using otel::parse_preview_bytes;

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

// The current model request's span; the tool-call spans of its answer are its children.
struct LlmTurnSpan {
  std::mutex mu;
  otel::SpanPtr span;     // set at start, never replaced
  bool finished = false;  // guarded by mu
};

// Completes the span once: its usage, output and events, then its end; false when it already
// was (or there is none).
bool otel_llm_turn_span(LlmTurnSpan* span, const LlmTurnSpanInput& input);

// The running totals beside the session span, raised from any thread.
struct SessionStats {
  std::string session_id;
  otel::SpanPtr context;  // the session span
  std::atomic<std::uint64_t> user_turns{0};
  std::atomic<std::uint64_t> llm_turns{0};
  std::atomic<std::uint64_t> tool_calls{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> prompt_tokens{0};
  std::atomic<std::uint64_t> completion_tokens{0};
  std::atomic<std::uint64_t> cache_creation_input_tokens{0};
  std::atomic<std::uint64_t> cache_read_input_tokens{0};
  std::atomic<bool> ended{false};

  // Adds one request's usage to the token totals.
  void add_usage(std::uint64_t input, std::uint64_t output, std::uint64_t cache_creation, std::uint64_t cache_read);
  // The session span while it has not ended, else null.
  otel::SpanPtr live_span() const;
};

// Writes the totals on the session span, sets the status when given and ends it, once.
void session_span_finish(const std::shared_ptr<SessionStats>& stats, std::optional<otel::Status> status);

// Held by the agent task for its whole life: released while still armed (the task torn down by
// an exception), it ends the session span as failed.
class SessionSpanGuard {
 public:
  SessionSpanGuard() = default;
  ~SessionSpanGuard();
  SessionSpanGuard(const SessionSpanGuard&) = delete;
  SessionSpanGuard& operator=(const SessionSpanGuard&) = delete;

  void arm(std::shared_ptr<SessionStats> stats);
  // The contents, disarming the guard; nothing when it was not armed.
  std::optional<std::shared_ptr<SessionStats>> take();

 private:
  friend void agent_task_panic_report(SessionSpanGuard& guard);
  bool armed_ = false;
  std::shared_ptr<SessionStats> stats_;
};

// Ends every session span still open (agents whose loops outlive the run, such as background
// siblings waiting for commands), so they are exported before tracing ends. Their status stays
// unset.
void session_spans_finish_open();

// The release of an armed guard: "tevra.error.message" = "agent panicked" and the span ended
// with the error status "agent panicked".
void agent_task_panic_report(SessionSpanGuard& guard);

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

}  // namespace tevra::agent
