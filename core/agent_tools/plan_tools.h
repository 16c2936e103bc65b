// The model-facing plan-mode tools. A call of either is carried out by the agent's plan-mode
// handling, which owns the flag and asks the front end; these tools' own `call` is a fallback
// that only checks the input. The reason check is shared so that both paths measure alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tools/plan_mode_tools.h"  // plan_mode_reason_problem
#include "core/tools/tool.h"

namespace tevra::tools {

ToolHandle make_enter_plan_mode_fallback_tool();
ToolHandle make_exit_plan_mode_fallback_tool();

}  // namespace tevra::tools
