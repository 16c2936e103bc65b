// What a hook handler may answer: `HookOutput` with its event-specific part and the answer to a
// permission question. Read leniently (unknown members skipped, null as absent) but strictly
// typed. The hook runner turns a read answer into an outcome; the agent loop and the tool-call
// dispatcher read the other members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"

namespace tevra::hooks {

struct PermissionRequestDecision {
  std::string behavior;                               // "allow", "deny"; anything else decides nothing
  std::optional<nlohmann::json> updated_input;        // `updatedInput`
  std::optional<nlohmann::json> updated_permissions;  // `updatedPermissions`, kept, never applied
  std::optional<std::string> message;
  std::optional<bool> interrupt;
  bool operator==(const PermissionRequestDecision&) const = default;
};

struct HookSpecificOutput {
  std::optional<std::string> hook_event_name;             // `hookEventName`
  std::optional<std::string> additional_context;          // `additionalContext`
  std::optional<std::string> permission_decision;         // `permissionDecision`
  std::optional<std::string> permission_decision_reason;  // `permissionDecisionReason`
  std::optional<nlohmann::json> updated_input;            // `updatedInput`
  std::optional<nlohmann::json> updated_tool_output;      // `updatedToolOutput`
  std::optional<nlohmann::json> updated_mcp_tool_output;  // `updatedMCPToolOutput`
  std::optional<PermissionRequestDecision> decision;
  std::optional<bool> retry;
  std::optional<std::vector<std::string>> watch_paths;  // `watchPaths`
  bool operator==(const HookSpecificOutput&) const = default;
};

struct HookOutput {
  std::optional<std::string> decision;  // "block" blocks
  std::optional<std::string> reason;
  std::optional<std::string> modified_prompt;
  std::optional<bool> continue_;                           // `continue`; false blocks
  std::optional<std::string> stop_reason;                  // `stopReason`
  std::optional<bool> suppress_output;                     // `suppressOutput`
  std::optional<std::string> system_message;               // `systemMessage`
  std::optional<HookSpecificOutput> hook_specific_output;  // `hookSpecificOutput`
  std::optional<bool> async;
  std::optional<std::uint64_t> async_timeout;  // `asyncTimeout`
  bool operator==(const HookOutput&) const = default;
};

// Exactly one JSON object or positional array, then only white space. Errors carry the reader's
// text with its position.
json::ReadResult<HookOutput> hook_output_from_text(std::string_view text);

}  // namespace tevra::hooks

namespace tevra::json {

template <>
struct Describe<hooks::PermissionRequestDecision> {
  using T = hooks::PermissionRequestDecision;
  static constexpr std::string_view name = "PermissionRequestDecision";
  static inline const auto fields = std::tuple{
      field("behavior", &T::behavior, defaulted), field("updatedInput", &T::updated_input, omit_if_none),
      field("updatedPermissions", &T::updated_permissions, omit_if_none), field("message", &T::message, omit_if_none),
      field("interrupt", &T::interrupt, omit_if_none)};
};

template <>
struct Describe<hooks::HookSpecificOutput> {
  using T = hooks::HookSpecificOutput;
  static constexpr std::string_view name = "HookSpecificOutput";
  static inline const auto fields = std::tuple{
      field("hookEventName", &T::hook_event_name, omit_if_none),
      field("additionalContext", &T::additional_context, omit_if_none),
      field("permissionDecision", &T::permission_decision, omit_if_none),
      field("permissionDecisionReason", &T::permission_decision_reason, omit_if_none),
      field("updatedInput", &T::updated_input, omit_if_none),
      field("updatedToolOutput", &T::updated_tool_output, omit_if_none),
      field("updatedMCPToolOutput", &T::updated_mcp_tool_output, omit_if_none),
      field("decision", &T::decision, omit_if_none),
      field("retry", &T::retry, omit_if_none),
      field("watchPaths", &T::watch_paths, omit_if_none)};
};

template <>
struct Describe<hooks::HookOutput> {
  using T = hooks::HookOutput;
  static constexpr std::string_view name = "HookOutput";
  static inline const auto fields = std::tuple{field("decision", &T::decision, omit_if_none),
                                               field("reason", &T::reason, omit_if_none),
                                               field("modified_prompt", &T::modified_prompt, omit_if_none),
                                               field("continue", &T::continue_, omit_if_none),
                                               field("stopReason", &T::stop_reason, omit_if_none),
                                               field("suppressOutput", &T::suppress_output, omit_if_none),
                                               field("systemMessage", &T::system_message, omit_if_none),
                                               field("hookSpecificOutput", &T::hook_specific_output, omit_if_none),
                                               field("async", &T::async, omit_if_none),
                                               field("asyncTimeout", &T::async_timeout, omit_if_none)};
};

}  // namespace tevra::json
