// The agent vocabulary the model providers share with the turn driver: token counts, why an
// answer stopped, the per-request effort setting (those three from the protocol), and the agent's
// error type (a provider failure is one of its kinds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/config.h"
#include "core/protocol/turn_values.h"
#include "core/provider/provider_error.h"

namespace tevra::provider {

// The values a turn reports to its front end live in the protocol; the providers fill them.
using protocol::EffortOverride;
using protocol::StopReason;
using protocol::to_string;
using protocol::TokenUsage;

// Inherit takes the profile's effort, off gives none, the others give themselves.
std::optional<config::ReasoningEffort> resolve_effort(EffortOverride e, std::optional<config::ReasoningEffort> profile);

struct AgentError {
  enum class Kind : std::uint8_t { kProvider, kTool, kContextExhausted, kCancelled, kIo };
  enum class ExhaustedKind : std::uint8_t { kRequestAdmission, kToolFollowup };

  Kind kind = Kind::kCancelled;
  std::optional<ProviderError> provider;  // kProvider
  std::string message;                    // kTool, kContextExhausted, kIo
  ExhaustedKind exhausted = ExhaustedKind::kRequestAdmission;

  static AgentError from_provider(ProviderError e) {
    AgentError a;
    a.kind = Kind::kProvider;
    a.provider = std::move(e);
    return a;
  }
  static AgentError cancelled() { return AgentError{}; }

  // "provider error: {}", "tool error: {}", the message, "cancelled", "io error: {}".
  std::string to_string() const;
};

}  // namespace tevra::provider
