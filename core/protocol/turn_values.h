// The plain values a turn reports to its front end and the provider fills: token counts, why an
// answer stopped and the per-request effort setting. The providers name them as their own
// (core/provider/agent_types.h); they live here so that events carry them without the providers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevra::protocol {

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

}  // namespace tevra::protocol
