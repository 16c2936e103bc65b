// The plain values a turn reports to its front end and the provider fills: token counts, why an
// answer stopped, the note of an interrupted turn and the per-request effort setting. The providers name them as their own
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

// The note that ends an interrupted turn in the conversation (a user message the agent writes,
// recorded in the session log): the model reads it, and a front end that draws a resumed
// conversation draws it as the interruption it stands for, not as a prompt.
inline constexpr std::string_view kInterruptedTurnNote =
    "[The user interrupted the turn above: it stops where it stands. Do not take up its request again unless the "
    "user asks for it.]";

// The note that ends a turn a run without a person to ask stopped, because a call needed an
// approval nobody could give: as the interrupted turn's note, but saying what stopped it.
inline constexpr std::string_view kUnapprovedTurnNote =
    "[The turn above stopped where it stands: a tool call needed the user's approval and nobody could give it (a run "
    "without a person to ask). Do not take up its request again unless the user asks for it.]";

// The reasoning effort asked for one request.
enum class EffortOverride : std::uint8_t { kLow = 0, kMedium = 1, kHigh = 2, kInherit = 3, kOff = 4 };

// The written name: "low", "medium", "high", "inherit", "off".
std::string_view to_string(EffortOverride e);

}  // namespace tevra::protocol
