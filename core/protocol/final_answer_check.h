// The final-answer check: the agent asks it whether a final_answer call may end the task. The
// shell tools provide the real check (it looks at background shells too); the engine holds it in
// its configuration and falls back to a basic one.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/protocol/events.h"

namespace tevra::protocol {

class FinalAnswerCheck {
 public:
  struct Accepted {
    StructuredFinalAnswer answer;
  };
  struct Refused {
    std::string text;
  };
  using Result = std::variant<Accepted, Refused, AgentError>;

  virtual ~FinalAnswerCheck() = default;
  virtual Result check(const nlohmann::json& input, const std::filesystem::path& working_dir) const = 0;
};

}  // namespace tevra::protocol
