/*
 * Maps a request's effort setting onto the configured one, and puts an AgentError into words.
 */
#include "core/provider/agent_types.h"

namespace tevra::provider {

std::optional<config::ReasoningEffort> resolve_effort(EffortOverride e,
                                                      std::optional<config::ReasoningEffort> profile) {
  switch (e) {
    case EffortOverride::kLow: return config::ReasoningEffort::Low;
    case EffortOverride::kMedium: return config::ReasoningEffort::Medium;
    case EffortOverride::kHigh: return config::ReasoningEffort::High;
    // A profile without an effort makes inherit give the same empty result as off.
    case EffortOverride::kInherit: return profile;
    case EffortOverride::kOff: return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which then counts as no effort.
  return std::nullopt;
}

std::string AgentError::to_string() const {
  switch (kind) {
    // The provider error is optional, so without one the text ends after the prefix.
    case Kind::kProvider: return "provider error: " + (provider ? provider->to_string() : std::string());
    case Kind::kTool: return "tool error: " + message;
    case Kind::kContextExhausted: return message;
    case Kind::kCancelled: return "cancelled";
    case Kind::kIo: return "io error: " + message;
  }
  return {};
}

}  // namespace tevra::provider
