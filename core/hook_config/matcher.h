// The names a `hooks` value is keyed by and the matchers its groups select tools with: the 27 hook
// events, which of them carry a tool call, how a matcher is tested, and what in an event name or a
// matcher cannot select what its writer plainly meant. Used by the hook runner, the settings check
// at start and the hooks listing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tevra::hook_config {

// The events the agent raises, by their exact names.
std::span<const std::string_view> hook_event_names();
// PreToolUse, PostToolUse, PostToolUseFailure, PermissionDenied and PermissionRequest: their
// matchers are tested on the tool's name.
bool hook_event_has_tool(std::string_view event);

// Empty or "*": everything. "regex:<re>": an unanchored search. Letters, digits, "_" and "|":
// a list of exact names; no alias expansion ("Bash" does not select run_bash). Anything else: the
// whole text as an unanchored search. A regular expression that does not compile matches nothing
// and logs "invalid regex in hook matcher".
bool hook_matcher_matches(std::string_view matcher, std::string_view subject);

// The tool or family name, as a rule writes it, that a mistyped one plainly meant: "BASH" and
// "Shell" meant "Bash", "Edit" meant "Write", "Run_Bash" run_bash; none when nothing is near.
std::optional<std::string> nearest_tool_name(std::string_view name);

// Why an event name or a matcher takes no effect, and the text that would.
struct HookNameFault {
  std::string problem;                    // "is not a hook event, so its hooks never run"
  std::optional<std::string> suggestion;  // "PreToolUse"
  // "<problem> (did you mean `<suggestion>`?)", or the problem alone.
  std::string to_string() const;
};

// A name that is none of the events ("PreToolUSE", "pre_tool_use"): its hooks never run.
std::optional<HookNameFault> hook_event_fault(std::string_view event);

// A matcher of a tool event that can select no tool: a name that is no tool's ("Run_Bash", and a
// family's name as rules write it: "Bash", "Read|Write", whose tools a list names one by one), a
// regular expression that does not compile ("run_bash("), or one that meets only a family's name
// or a misspelling of a tool's ("Bash.*", "run-bash"). Expressions that meet no built-in tool are
// otherwise taken as meant for the tools of MCP servers. None for other events.
std::optional<HookNameFault> hook_matcher_fault(std::string_view event, std::string_view matcher);

}  // namespace tevra::hook_config
