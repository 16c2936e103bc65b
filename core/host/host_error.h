// The error of every operation that goes through the host application: the channel's own
// failures and the codes the host reports in its payloads. The space picker and the space switch
// show each kind with a fixed text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tevra::host {

struct HostErrorCode {
  enum class Kind : std::uint8_t {
    kAuth,
    kNetwork,
    kInvalidProject,
    kManagedError,  // `message` set
    kInternal,      // `message` set
    kTimeout,
    kCancelled,
    kHostUnavailable,
  };
  Kind kind = Kind::kInternal;
  std::string message;

  static HostErrorCode of(Kind kind) { return HostErrorCode{kind, {}}; }
  static HostErrorCode internal(std::string message) { return HostErrorCode{Kind::kInternal, std::move(message)}; }
  static HostErrorCode unavailable() { return of(Kind::kHostUnavailable); }

  // For logs: "auth", "internal: <message>", ...
  std::string to_string() const;
  bool operator==(const HostErrorCode&) const = default;
};

template <class T>
using HostResult = std::expected<T, HostErrorCode>;

// The text a front end shows for a failed switch or project fetch.
std::string space_switch_error_text(const HostErrorCode& error);

// A host payload's verdict: ok when its `ok` is true, else the kind its `code` and `message` give.
std::expected<void, HostErrorCode> parse_host_error(const nlohmann::json& payload);

}  // namespace tevra::host
