// The log target the workspace services write under: the agent's own.
#pragma once

#include <string_view>

namespace tevra::workspace {

inline constexpr std::string_view kLogTarget = "tevra_core::agent";

}  // namespace tevra::workspace
