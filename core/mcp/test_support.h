// Helpers shared by this folder's client and manager tests.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/mcp/client.h"
#include "core/mcp/manager.h"

namespace tevra::mcp::test_support {

// Wait limits that end `d` from now.
inline WaitLimits within(std::chrono::milliseconds d) {
  WaitLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + d;
  return limits;
}

// The status row of the server named `name`, if the manager has one.
inline std::optional<McpServerStatusRow> row_of(const McpManager& manager, std::string_view name) {
  for (auto& row : mcp_manager_server_statuses(manager)) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

}  // namespace tevra::mcp::test_support
