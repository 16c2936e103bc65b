// The model-facing plan-mode tools. A call of either is carried out by the agent's plan-mode
// handling, which owns the flag and asks the front end; these tools' own `call` is a fallback
// that only checks the input. The reason check is shared so that both paths measure alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tools/tool.h"

namespace tevra::tools {

// The refusal for a trimmed reason: under 10 characters "reason too short, min 10 chars",
// over 200 "reason too long, max 200 chars"; characters are Unicode scalar values.
std::optional<std::string> plan_mode_reason_problem(std::string_view trimmed_reason);

ToolHandle make_enter_plan_mode_fallback_tool();
ToolHandle make_exit_plan_mode_fallback_tool();

}  // namespace tevra::tools
