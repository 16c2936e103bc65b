/*
 * Reads the inputs of the two plan-mode tools and supplies fallback tool objects that check them.
 * A fallback call parses the JSON into its input struct, checks the trimmed text, and returns
 * either a tool error or a fixed line saying the agent should have handled the call. No plan-mode
 * state changes here. The readers and the reason check are also callable from outside, so other
 * paths can apply the same rules.
 */
#include "core/tools/plan_mode_tools.h"

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/tools/builtin_specs.h"

// These specializations tie each JSON member name to its struct field. They must stand before the
// readers below, which instantiate the record reader for these types.
template <>
struct tevra::json::Describe<tevra::tools::EnterPlanModeInput> {
  static constexpr std::string_view name = "EnterPlanModeInput";
  static inline const auto fields = std::tuple{field("reason", &tevra::tools::EnterPlanModeInput::reason)};
};
template <>
struct tevra::json::Describe<tevra::tools::ExitPlanModeInput> {
  static constexpr std::string_view name = "ExitPlanModeInput";
  static inline const auto fields = std::tuple{field("plan", &tevra::tools::ExitPlanModeInput::plan)};
};

namespace tevra::tools {
namespace {

AgentError tool_error(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::move(message);
  return e;
}

}  // namespace

// Both limits are inclusive: 10 and 200 characters pass. Ten two-byte letters are 20 bytes but
// count as 10. The text is measured as given, so the caller has to trim it first.
std::optional<std::string> plan_mode_reason_problem(std::string_view trimmed_reason) {
  std::size_t n = base::utf8_count(trimmed_reason);
  if (n < 10) return "reason too short, min 10 chars";
  if (n > 200) return "reason too long, max 200 chars";
  return std::nullopt;
}

namespace {

class EnterPlanModeTool final : public BuiltinTool {
 public:
  EnterPlanModeTool() : BuiltinTool(BuiltinToolId::kEnterPlanMode) {}
  ToolCallText call(nlohmann::json input, const ToolContext&) const override {
    auto in = read_enter_plan_mode_input(input);
    if (!in) return std::unexpected(tool_error("invalid input: " + in.error()));
    // Trimming comes first so that padding cannot make up the minimum: "fix" followed by ten
    // spaces still counts as 3.
    if (auto problem = plan_mode_reason_problem(base::trim_ws(in->reason))) {
      return std::unexpected(tool_error(std::move(*problem)));
    }
    return "EnterPlanMode handled by agent; this fallback should not appear in transcripts.";
  }
};

class ExitPlanModeTool final : public BuiltinTool {
 public:
  ExitPlanModeTool() : BuiltinTool(BuiltinToolId::kExitPlanMode) {}
  ToolCallText call(nlohmann::json input, const ToolContext&) const override {
    auto in = read_exit_plan_mode_input(input);
    if (!in) return std::unexpected(tool_error("invalid plan input: " + in.error()));
    // A plan of blanks alone is refused like an empty one; unlike the reason, a plan has no length
    // limits here.
    if (base::trim_ws(in->plan).empty()) return std::unexpected(tool_error("plan must be non-empty"));
    return "ExitPlanMode handled by agent; this fallback should not appear in transcripts.";
  }
};

}  // namespace

std::expected<EnterPlanModeInput, std::string> read_enter_plan_mode_input(const nlohmann::json& input) {
  auto r = json::read_json_value<EnterPlanModeInput>(input);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::expected<ExitPlanModeInput, std::string> read_exit_plan_mode_input(const nlohmann::json& input) {
  auto r = json::read_json_value<ExitPlanModeInput>(input);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

ToolHandle make_enter_plan_mode_tool() { return std::make_shared<EnterPlanModeTool>(); }
ToolHandle make_exit_plan_mode_tool() { return std::make_shared<ExitPlanModeTool>(); }

}  // namespace tevra::tools
