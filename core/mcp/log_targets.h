// The log targets that several of the MCP client's sources write under. Not for other libraries.
#pragma once

#include "core/log/targets.h"

#include <string_view>

namespace tevra::mcp {

// mcp.json loading and the OAuth sign-in (flow, authorizer, credential store).
inline constexpr std::string_view kMcpLogTarget = log::targets::kMcp;
// The stdio and streamable-HTTP transports.
inline constexpr std::string_view kTransportLogTarget = log::targets::kCoreMcpTransport;

}  // namespace tevra::mcp
