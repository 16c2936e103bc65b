// The agent vocabulary the model providers share with the turn driver: token counts, why an
// answer stopped, the per-request effort setting, and the agent's error type (a provider failure
// is one of its kinds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/config.h"
#include "core/provider/provider_error.h"

namespace tevra::provider {

struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t cache_read = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct StopReason {
  enum class Kind : std::uint8_t { kEndTurn, kToolUse, kMaxTokens, kCancelled, kOther };
  Kind kind = Kind::kEndTurn;
  std::string other;  // the service's word, for kOther
  bool operator==(const StopReason&) const = default;
};

// The reasoning effort asked for one request.
enum class EffortOverride : std::uint8_t { kLow = 0, kMedium = 1, kHigh = 2, kInherit = 3, kOff = 4 };

// The written name: "low", "medium", "high", "inherit", "off".
std::string_view to_string(EffortOverride e);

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
