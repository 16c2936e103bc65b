// The call runner: runs the calls the dispatcher cleared and completes every outcome of one
// response for the turn driver (the concurrent read-class calls, then the rest in call order),
// with the context each call runs in and the stall check the dispatcher asks before clearing one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent_config.h"
#include "core/agent/dispatch.h"
#include "core/agent/vocabulary.h"
#include "core/tools/final_answer_check.h"

namespace tevra::agent {

struct FinishedRecord {
  std::string call_id;
  std::string name;
  std::string text;
  // The result as the model gets it when the tool gave a list of parts (`text` is its text form).
  std::optional<std::vector<provider::ToolResultPart>> parts;
  bool is_error = false;
  // The user declined what the call asked (a plan-mode question); its text says so to the model.
  bool declined = false;
  std::optional<std::string> kind;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t elapsed_sub_ms_nanos = 0;
  std::size_t index = 0;
  std::uint64_t args_hash = 0;
  bool stalled = false;
  std::optional<StructuredFinalAnswer> final_answer;  // an accepted final answer
  // A valid final answer the guard refused (absent for input that is not a valid answer).
  std::optional<StructuredFinalAnswer> refused_final_answer;
};

// Runs a cleared call through call_boxed; an escaped exception becomes "tool panicked: {message}"
// with the kind "panic". The context is dropped when it returns.
FinishedRecord run_tool_call(RunOutcome outcome);

// Sets the record's elapsed time from `start` to now (a clock going back reads as zero).
void finished_record_set_elapsed(FinishedRecord& rec, MonoTime start);

// A fresh context for one call: copies of the folder, sandbox and identities, clones of the
// shared handles (missing guard-report and value maps made fresh; the shell failure table passed
// on as it is, one per agent), the managed folder and the agent's own background task id, the
// event sender, the turn's token and the session writer with its log path.
std::unique_ptr<tools::ToolContext> tool_context_from_config(
    const AgentConfig& config, const EventSender& events, const async::CancelToken& cancel,
    const std::shared_ptr<session::SharedSessionWriter>& writer, std::string call_id,
    std::optional<std::string> session_id, std::shared_ptr<tools::ReadTracker> read_tracker);

// The stall check: the same call (name and argument hash) as each of the history's last
// capacity - 1 entries, with one of them stalled or all with the same result, is not run again.
std::optional<FinishedOutcome> check_tool_stall(const DispatchParams& p, const DispatchCall& call, MonoTime start,
                                                std::uint64_t args_hash);

// Completes one outcome: finished ones pass through, run ones run in place (an escaped exception
// becomes the panic result), the plan-mode and final-answer calls are carried out here.
FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const FinalAnswerCheck& final_check, const async::CancelToken& cancel);

// Completes all outcomes of one response: finished and plan-mode outcomes at once, in call
// order; read-class run outcomes concurrently, each on a thread of its own; then the other run
// outcomes and the final answer one at a time in call order, once every concurrent call has
// finished (each reported as cancelled instead when `cancel` has fired by then). Records come
// back in call order.
std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const FinalAnswerCheck& final_check,
                                                 const async::CancelToken& cancel);

// The same two with the configuration's own check (agent_final_answer_check).
FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const async::CancelToken& cancel);
std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const async::CancelToken& cancel);

}  // namespace tevra::agent
