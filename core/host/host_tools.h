// The host application's tools over the host channel and what is built on them: the project
// ("space") list, the two host sides of a space switch, and the router credential refresh. Also
// the one reader of `Space` entries, shared with the project list file that the host hands over
// in PAVIX_PROJECT_LIST. Logs under tevra::space and tevra::provider::openai_compat.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/cancel_token.h"
#include "core/host/host_channel.h"
#include "core/host/host_error.h"
#include "core/json/value.h"
#include "core/protocol/events.h"

namespace tevra::host {

using protocol::Space;

// The host's projects in its order and its current project key.
struct HostProjectList {
  std::vector<Space> spaces;
  std::optional<std::string> current;
  bool operator==(const HostProjectList&) const = default;
};

// An array of `Space` entries (objects, or arrays of the values in field order) from a parsed
// document; the error is the reader's text.
std::expected<std::vector<Space>, std::string> project_list_read(const json::Value& value);

// The project list file's text: an array of spaces, or {"spaces": [...], "current": "..."} where
// an empty `current` means none. A member named twice, a wrong type or trailing text is an error.
std::expected<HostProjectList, std::string> project_list_file_parse(std::string_view text);

// `project_list`: the host's projects. Without a command: host unavailable.
HostResult<HostProjectList> host_project_list(const std::optional<HostCommand>& command,
                                              const HostCallLimits& limits = {});

// What `space_prepare` answered; empty texts count as absent.
struct SpacePrepared {
  std::optional<std::string> managed_dir;
  std::optional<std::string> project_name;
};
HostResult<SpacePrepared> space_prepare(const HostCommand& command, std::string_view project_key,
                                        const async::CancelToken& cancel, const HostCallLimits& limits = {});
// Runs under a token of its own: nothing cancels a confirmation once it is sent.
HostResult<void> space_commit(const HostCommand& command, std::string_view project_key,
                              const HostCallLimits& limits = {});

// Renews the model router's credential through the host, one refresh of a provider at a time.
// One per router provider.
class RouterRefresher {
 public:
  using TokenReader = std::function<std::optional<std::string>()>;
  // The router refresh waits 15 s for the handshake and 30 s for the tool.
  static constexpr HostCallLimits kLimits{std::chrono::milliseconds(15'000), std::chrono::milliseconds(30'000),
                                          std::chrono::milliseconds(2'000)};

  RouterRefresher(HostCommand command, TokenReader read_token, HostCallLimits limits = kLimits)
      : command_(std::move(command)), read_token_(std::move(read_token)), limits_(limits) {}

  // True when the credential can be tried again: the sign-in token now differs from
  // `stale_token`, or the host says it renewed it.
  bool refresh_router_credential(const std::string& stale_token);

 private:
  HostCommand command_;
  TokenReader read_token_;
  HostCallLimits limits_;
  // Guards no data: it only makes refreshes of this provider run one after another, held across
  // the host call on purpose so that a burst of rejected requests makes one call.
  std::mutex router_refresh_lock_;
};

// A refresher over PAVIX_ROUTER_CREDENTIAL_HOST_CMD, as the OpenAI-compatible client calls it
// with the rejected credential; none without a valid command (a bad one is logged).
std::shared_ptr<const std::function<bool(const std::string&)>> router_refresh_from_env(
    RouterRefresher::TokenReader read_token);

}  // namespace tevra::host
