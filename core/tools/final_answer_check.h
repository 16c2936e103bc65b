// The final-answer check: the agent asks it whether a final_answer call may end the task. The
// shell tools provide the real check (it looks at background shells too); the engine holds it in
// its configuration and falls back to a basic one. It sits with the tools rather than in the
// protocol because a failed check is the agent's error, which front ends never see.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/protocol/events.h"
#include "core/provider/agent_types.h"

namespace tevra::tools {

class FinalAnswerCheck {
 public:
  struct Accepted {
    protocol::StructuredFinalAnswer answer;
  };
  struct Refused {
    std::string text;
    // The answer the guard held back, when the input was a valid answer (for instance "complete"
    // with todo items still open); absent when the input itself was not a valid answer.
    std::optional<protocol::StructuredFinalAnswer> answer;
  };
  using Result = std::variant<Accepted, Refused, provider::AgentError>;

  virtual ~FinalAnswerCheck() = default;
  virtual Result check(const nlohmann::json& input, const std::filesystem::path& working_dir) const = 0;
};

}  // namespace tevra::tools
