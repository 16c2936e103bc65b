// The inputs of the two plan-mode tools and the tools themselves. A call of either is carried out
// by the agent's plan-mode handling; the tools' own `call` is a fallback that only checks the
// input. Used by the registries and the agent's plan-mode finisher.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// The refusal for a trimmed reason: under 10 characters "reason too short, min 10 chars",
// over 200 "reason too long, max 200 chars". Characters are Unicode scalar values, as the schema's
// minLength/maxLength promise the model; the agent's handling and every fallback call this one
// check so that all paths measure alike.
std::optional<std::string> plan_mode_reason_problem(std::string_view trimmed_reason);

// The handle of each tool, as the registries hold them.
ToolHandle make_enter_plan_mode_tool();
ToolHandle make_exit_plan_mode_tool();

}  // namespace tevra::tools
