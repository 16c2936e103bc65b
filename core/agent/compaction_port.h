// The seam between the turn driver and conversation compaction. The driver asks for a compaction
// at the turn start and between passes (unforced), after a context-overflow rejection and when a
// tool follow-up cannot fit (forced). The compaction library implements it; without it a forced
// run answers that there is not enough history and an unforced one compacts nothing.
#pragma once

#include "core/agent/telemetry.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/vocabulary.h"
#include "core/async/cancel_token.h"
#include "core/async/watch.h"
#include "core/provider/model_provider.h"
#include "core/task_log/recorder.h"
#include "core/provider/message.h"
#include "core/session/writer.h"

namespace tevra::agent {

inline constexpr std::string_view kNotEnoughHistoryText = "not enough history to compact yet";

struct CompactionOutcome {
  bool cleared_tool_results = false;
  bool applied = false;  // a summary replaced older history
};

struct CompactionCall {
  bool force = false;
  bool announce_applied = false;
  // Deferred tools whose schemas the pending results still need.
  std::vector<std::string> pinned_tool_names;
};

// What a compaction works on, lent by the driver or the main loop for the call.
struct CompactionEnv {
  std::vector<provider::Message>* history = nullptr;
  std::shared_ptr<session::SharedSessionWriter> session_writer;
  EventSender events;
  // A compaction that waits for the user's decision reads it here and postpones other commands.
  CommandReceiver* commands = nullptr;
  std::deque<AgentCommand>* deferred_commands = nullptr;
  async::CancelToken cancel;
  std::uint32_t turn_index = 0;
  // The tools the turn offers, for the size estimate; none leaves their schemas out.
  const std::vector<provider::ToolSpec>* tools = nullptr;
  // The task's request counter (the summary request is numbered and counted with the others).
  std::uint32_t* request_counter = nullptr;
  // The session's running token counters, raised by the summary request's usage.
  std::uint64_t* input_tokens = nullptr;
  std::uint64_t* output_tokens = nullptr;
  std::shared_ptr<task_log::TaskRecorder> recorder;
  // A user interrupt cancels a run that waits for the model or for the user's decision.
  std::optional<async::WatchReceiver<std::uint64_t>> interrupt;
  // Tracing: a compaction that starts gets a span under the session span, and the task span
  // the "compacting" state change; the summary's usage joins the session totals.
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<otel::TaskSpan> task_span;
};

class CompactionPort {
 public:
  virtual ~CompactionPort() = default;
  // {cleared_tool_results, applied}, the Cancelled error, or another error (a Tool error when a
  // forced run finds not enough history).
  virtual std::expected<CompactionOutcome, provider::AgentError> compact(const CompactionCall& call,
                                                                         CompactionEnv& env) = 0;
  // Forgets the user's declined and never-ask answers (/compact --reset, a clear).
  virtual void reset_prompt_state() {}
};

// The stand-in used until a compaction library is configured.
class NoCompaction final : public CompactionPort {
 public:
  std::expected<CompactionOutcome, provider::AgentError> compact(const CompactionCall& call, CompactionEnv&) override {
    if (call.force) {
      provider::AgentError e;
      e.kind = provider::AgentError::Kind::kTool;
      e.message = std::string(kNotEnoughHistoryText);
      return std::unexpected(e);
    }
    return CompactionOutcome{};
  }
};

}  // namespace tevra::agent
