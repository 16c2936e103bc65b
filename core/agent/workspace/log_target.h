// The log target the workspace services write under: the agent's own.
#pragma once

#include "core/log/targets.h"

#include <string_view>

namespace tevra::agent::workspace {

inline constexpr std::string_view kLogTarget = log::targets::kCoreAgent;

}  // namespace tevra::agent::workspace
