// The inputs of the two plan-mode tools and the tools themselves. A call of either is carried out
// by the agent's plan-mode handling; the tools' own `call` is a fallback that only checks the
// input. Used by the registries and the agent's plan-mode finisher.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "core/tools/tool.h"

namespace tevra::tools {

struct EnterPlanModeInput {
  std::string reason;
};
struct ExitPlanModeInput {
  std::string plan;
};

// Read as an object with that one member (others ignored) or a one-element array; the error is
// the record reader's message.
std::expected<EnterPlanModeInput, std::string> read_enter_plan_mode_input(const nlohmann::json& input);
std::expected<ExitPlanModeInput, std::string> read_exit_plan_mode_input(const nlohmann::json& input);

// The handle of each tool, as the registries hold them.
ToolHandle make_enter_plan_mode_tool();
ToolHandle make_exit_plan_mode_tool();

}  // namespace tevra::tools
