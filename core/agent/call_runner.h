// The call runner: runs the calls the dispatcher cleared and completes every outcome of one
// response for the turn driver (the concurrent read-class calls, then the rest in call order),
// with the context each call runs in. It knows the calls only as call_record.h describes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent_config.h"
#include "core/agent/call_record.h"
#include "core/agent/vocabulary.h"
#include "core/session/writer.h"
#include "core/tools/final_answer_check.h"

namespace tevra::agent {

// Runs a cleared call through call_boxed; an escaped exception becomes "tool panicked: {message}"
// with the kind "panic". The context is dropped when it returns.
FinishedRecord run_tool_call(RunOutcome outcome);

// A fresh context for one call: copies of the folder, sandbox and identities, clones of the
// shared handles (missing guard-report and value maps made fresh; the shell failure table passed
// on as it is, one per agent), the managed folder and the agent's own background task id, the
// event sender, the turn's token and the session writer with its log path.
std::unique_ptr<tools::ToolContext> tool_context_from_config(
    const AgentConfig& config, const EventSender& events, const async::CancelToken& cancel,
    const std::shared_ptr<session::SharedSessionWriter>& writer, std::string call_id,
    std::optional<std::string> session_id, std::shared_ptr<tools::ReadTracker> read_tracker);

// Completes one outcome: finished ones pass through, run ones run in place (an escaped exception
// becomes the panic result), the plan-mode and final-answer calls are carried out here.
FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const FinalAnswerCheck& final_check, const async::CancelToken& cancel);

// Completes all outcomes of one response: finished and plan-mode outcomes at once, in call
// order; read-class run outcomes concurrently, each on a thread of its own; then the other run
// outcomes and the final answer one at a time in call order, once every concurrent call has
// finished (each reported as cancelled instead when `cancel` has fired by then). Each call's end
// is sent as a ToolCallEnded event as it happens. Records come back in call order, every value
// known to be secret masked in their text (base/known_secrets.h): this is the one way every tool
// result takes to the conversation, the front ends and the session log.
std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const FinalAnswerCheck& final_check,
                                                 const async::CancelToken& cancel);

// The same two with the configuration's own check (agent_final_answer_check).
FinishedRecord finish_tool_outcome(ToolCallOutcome outcome, const AgentConfig& config, const EventSender& events,
                                   const async::CancelToken& cancel);
std::vector<FinishedRecord> finish_tool_outcomes(std::vector<ToolCallOutcome> outcomes, const AgentConfig& config,
                                                 const EventSender& events, const async::CancelToken& cancel);

}  // namespace tevra::agent
