/*
 * Implements the two plan-mode tools as input checks with a fixed reply. Each `call` parses its
 * input, tests the trimmed text and returns either a tool error or the same sentence; neither
 * touches the context, so no plan-mode state changes here.
 */
#include "core/agent_tools/plan_tools.h"

#include "core/base/utf8.h"
#include "core/agent_tools/common.h"
#include "core/tools/placeholder_tool.h"
#include "core/tools/plan_mode_tools.h"

namespace tevra::tools {
namespace {

class EnterPlanModeFallback final : public PlaceholderTool {
 public:
  // The lookup result is dereferenced unchecked, so this name must stay one that the built-in
  // specs know.
  EnterPlanModeFallback() : PlaceholderTool(*builtin_tool_spec("enter_plan_mode")) {}
  ToolCallText call(nlohmann::json input, const ToolContext&) const override {
    auto in = read_enter_plan_mode_input(input);
    if (!in) return std::unexpected(agent_tool_error("invalid input: " + in.error()));
    // Trimming comes first, so padding cannot lift a short reason over the minimum: nine letters
    // between spaces still count as nine.
    if (auto problem = plan_mode_reason_problem(base::trim_ws(in->reason))) {
      return std::unexpected(agent_tool_error(std::move(*problem)));
    }
    return "EnterPlanMode handled by agent; this fallback should not appear in transcripts.";
  }
};

class ExitPlanModeFallback final : public PlaceholderTool {
 public:
  ExitPlanModeFallback() : PlaceholderTool(*builtin_tool_spec("exit_plan_mode")) {}
  ToolCallText call(nlohmann::json input, const ToolContext&) const override {
    auto in = read_exit_plan_mode_input(input);
    if (!in) return std::unexpected(agent_tool_error("invalid plan input: " + in.error()));
    // A plan of only spaces, tabs or newlines trims to nothing and is refused.
    if (base::trim_ws(in->plan).empty()) return std::unexpected(agent_tool_error("plan must be non-empty"));
    return "ExitPlanMode handled by agent; this fallback should not appear in transcripts.";
  }
};

}  // namespace

ToolHandle make_enter_plan_mode_fallback_tool() { return std::make_shared<EnterPlanModeFallback>(); }
ToolHandle make_exit_plan_mode_fallback_tool() { return std::make_shared<ExitPlanModeFallback>(); }

}  // namespace tevra::tools
