// The host channel: one short-lived JSON-RPC exchange with a child process that the host
// application names, per tool call (start, initialize, call one tool, stop). Used by the host
// tools (project list, space preparation and confirmation) and the router credential refresh.
// Logs under tevra::host_channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/host/host_error.h"

namespace tevra::host {

// The program followed by its arguments; never empty once parsed.
using HostCommand = std::vector<std::string>;

// A line the host writes is kept until it ends; a longer one fails the call, so a host that
// never ends a line cannot fill memory.
inline constexpr std::size_t kMaxHostLineBytes = 16u << 20;

struct HostCallLimits {
  std::chrono::milliseconds handshake{15'000};
  std::chrono::milliseconds call{180'000};
  // After the exchange the child gets SIGTERM, then SIGKILL once this has passed.
  std::chrono::milliseconds kill_grace{2'000};
};

// The command in an environment variable's value (a JSON array of strings), or none: blanks
// give none silently, anything else that is no usable command logs a warning with `env_name`.
std::optional<HostCommand> parse_host_channel_cmd(std::string_view value, std::string_view env_name);
// The same for the variable itself; unset counts as blank.
std::optional<HostCommand> host_channel_cmd_from_env(const char* env_name);

// Starts the command, initializes, calls `tool` with `arguments` (an object) and returns the
// tool's payload. The call never waits for the child to end: a background waiter reaps it.
HostResult<nlohmann::json> host_channel_call(const HostCommand& command, std::string_view tool,
                                             const nlohmann::json& arguments, std::chrono::milliseconds handshake_limit,
                                             std::chrono::milliseconds call_limit, const async::CancelToken& cancel,
                                             std::chrono::milliseconds kill_grace = std::chrono::milliseconds(2'000));

// host_channel_call with the host tools' limits (15 s to initialize, 180 s for the tool).
HostResult<nlohmann::json> host_call_with_timeout(const HostCommand& command, std::string_view tool,
                                                  const nlohmann::json& arguments, const async::CancelToken& cancel,
                                                  const HostCallLimits& limits = {});

}  // namespace tevra::host
