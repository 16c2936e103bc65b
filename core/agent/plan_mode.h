// Carrying out the calls the agent handles itself (entering and leaving plan mode with the
// user's approval, the final answer behind its check) and completing the other outcomes one at
// a time for the turn driver.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/agent/agent_config.h"
#include "core/agent/dispatch.h"
#include "core/agent/vocabulary.h"
#include "core/protocol/final_answer_check.h"

namespace tevra::agent {

// The check of this build: an object input is accepted as the structured answer; anything else
// is refused with "final_answer: invalid input: expected an object".
class BasicFinalAnswerCheck final : public FinalAnswerCheck {
 public:
  Result check(const nlohmann::json& input, const std::filesystem::path& working_dir) const override;
};

// The agent's check: the one its configuration carries (start-up puts the shell tools' check
// there), else the basic check.
const FinalAnswerCheck& agent_final_answer_check(const AgentConfig& config);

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
