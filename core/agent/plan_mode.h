// Carrying out the calls the agent handles itself (entering and leaving plan mode with the
// user's approval, the final answer behind its check). The call runner hands them here; this
// knows the calls only as call_record.h describes them.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/agent/agent_config.h"
#include "core/agent/call_record.h"
#include "core/agent/vocabulary.h"
#include "core/tools/final_answer_check.h"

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

// The calls the agent carries out itself, each given as the dispatcher cleared it: the result of
// entering or leaving plan mode (asking the user first), and of a final answer behind its check.
FinishedRecord run_enter_plan_mode(const SpecialCall& call, const AgentConfig& config, const EventSender& events,
                                   const async::CancelToken& cancel);
FinishedRecord run_exit_plan_mode(const SpecialCall& call, const AgentConfig& config, const EventSender& events,
                                  const async::CancelToken& cancel);
FinishedRecord run_final_answer(const SpecialCall& call, const AgentConfig& config, const FinalAnswerCheck& check);

}  // namespace tevra::agent
