// Conversation compaction: when the history grows towards the context window, its older part is
// replaced by a model-written summary, or old tool results are cleared first. The turn driver
// runs it around model requests and the /compact command runs it on the user's request.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/telemetry.h"
#include "core/agent/vocabulary.h"
#include "core/agent/hook_emitters.h"
#include "core/async/cancel_token.h"
#include "core/async/watch.h"
#include "core/config/config.h"
#include "core/hooks/input.h"
#include "core/hooks/runner.h"
#include "core/provider/model_provider.h"
#include "core/session/writer.h"
#include "core/task_log/recorder.h"
#include "core/tools/registry.h"

namespace tevra::tools {
struct ReadWindowCache;
}

namespace tevra::agent::compaction {

using provider::AgentError;
using provider::Message;
using provider::ProviderRequest;

// The summary request's system text and its closing user message.
extern const std::string_view kCompactionSystemPrompt;
extern const std::string_view kSummaryInstruction;

inline constexpr std::string_view kClearedToolResult = "[Old tool result content cleared]";
inline constexpr std::size_t kKeepRecentToolResults = 5;
inline constexpr std::uint32_t kSummaryMaxTokens = 4000;
inline constexpr std::string_view kNotEnoughHistory = "not enough history to compact yet";
inline constexpr std::string_view kEmptySummary = "compaction summary came back empty; history left unchanged";

// One record per session, owned by the main loop and handed to every run.
struct CompactionPromptState {
  std::uint64_t declined = 0;  // 0 or 1: the last proposal was declined
  std::uint64_t decline_threshold = 0;
  bool never_ask = false;
  bool operator==(const CompactionPromptState&) const = default;
};

// "/compact --reset".
inline void compaction_prompt_state_reset(CompactionPromptState& s) {
  s.declined = 0;
  s.never_ask = false;
}

enum class CompactionMode : std::uint8_t { kNone, kPrompt, kSilent };
// "none", "prompt", "silent".
std::string_view compaction_mode_text(CompactionMode mode);

struct CompactionOutcome {
  std::uint64_t cleared_tool_results = 0;
  bool applied = false;
  bool operator==(const CompactionOutcome&) const = default;
};

// (window × percent) / 100; an overflowing product gives UINT64_MAX / 100.
std::uint64_t window_percent(std::uint64_t window, std::uint64_t percent);

CompactionMode choose_compaction_mode(std::uint64_t before_tokens, const config::CompactSettings& settings,
                                      const CompactionPromptState& state, bool force, bool unattended);

// The cut that keeps the `keep` most recent answered turns (plus unanswered newer ones).
std::size_t compaction_turn_cut(std::span<const Message> history, std::uint64_t keep);
// Sum of the compact JSON sizes of the messages, saturating.
std::uint64_t messages_json_size(std::span<const Message> messages);
// Clears tool results older than the five newest; the number cleared.
std::size_t microcompact_tool_results(std::vector<Message>& history);
// The cut by size when nothing could be cleared; none when no boundary was found.
std::optional<std::size_t> compaction_size_cut(std::span<const Message> history, std::uint64_t quarter_window);
// Pinned names (first of each), then tool_reference names of the kept messages' tool results.
std::vector<std::string> compaction_keep_list(std::span<const std::string> pinned, std::span<const Message> kept);

// The summary request over the messages to replace: repaired as every request is (so a call
// left without its result cannot get it refused), images as "[image]", then the instruction.
ProviderRequest build_summary_request(std::string_view model, std::span<const Message> replaced);

// How the request the turn would send now is laid out, for the estimate that picks the mode.
struct CompactionAssembly {
  std::optional<std::string> system_prompt_text;
  std::vector<provider::SystemSegment> base_segments;
  std::vector<provider::ToolSpec> tools;
  bool context_focus = true;
  std::uint32_t max_tokens = 0;
};

// Admission tokens of the plain request over `history`.
std::uint64_t plain_request_tokens(const CompactionAssembly& assembly, std::string_view model,
                                   std::span<const Message> history);

// Everything one run borrows from the agent loop or the turn driver.
struct CompactionRun {
  // Configuration.
  config::CompactSettings settings;
  std::string model;
  bool unattended = false;  // over-threshold compaction is silent and announced by a warning
  CompactionAssembly assembly;
  // Overrides the plain estimate (the governed layout measures its own request).
  std::function<std::uint64_t(std::span<const Message>)> measure;
  std::shared_ptr<const hooks::HookRunner> hooks;  // null: no hooks configured
  hooks::HookInvocation hook_common;
  agent::HookTasks* hook_tasks = nullptr;
  std::shared_ptr<tools::ReadWindowCache> read_cache;
  std::shared_ptr<tools::DiscoveredTools> discovered;

  const provider::ModelProvider* provider = nullptr;
  std::vector<Message>* history = nullptr;
  std::vector<std::string> pinned_tool_names;

  std::shared_ptr<session::SharedSessionWriter> writer;
  protocol::EventSender events;
  // Read only while a proposal waits; other commands go to `postponed` in arrival order.
  const protocol::CommandReceiver* commands = nullptr;
  std::deque<protocol::AgentCommand>* postponed = nullptr;

  std::shared_ptr<task_log::TaskRecorder> recorder;
  async::CancelToken turn_cancel;
  std::optional<async::WatchReceiver<std::uint64_t>> interrupt;

  // The turn's running token counters, and the session totals when present.
  std::uint64_t* turn_input_tokens = nullptr;
  std::uint64_t* turn_output_tokens = nullptr;
  std::atomic<std::uint64_t>* session_prompt_tokens = nullptr;
  std::atomic<std::uint64_t>* session_completion_tokens = nullptr;

  CompactionPromptState* state = nullptr;
  std::uint32_t* request_counter = nullptr;
  std::uint32_t turn_index = 0;

  bool force = false;
  bool announce_applied = false;

  // Tracing (absent while it is off), and what the run's span is ended with.
  std::shared_ptr<agent::SessionStats> stats;
  std::shared_ptr<otel::TaskSpan> task_span;
  otel::SpanPtr span;
  std::optional<provider::TokenUsage> summary_usage;
};

std::expected<CompactionOutcome, AgentError> compact_conversation(CompactionRun& run);

}  // namespace tevra::agent::compaction
