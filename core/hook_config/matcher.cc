#include "core/hook_config/matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/levenshtein.h"
#include "core/base/strings.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::hook_config {
namespace {

constexpr std::array<std::string_view, 27> kEvents{"SessionStart",
                                                   "SessionEnd",
                                                   "PreToolUse",
                                                   "PostToolUse",
                                                   "PostToolUseFailure",
                                                   "Notification",
                                                   "Stop",
                                                   "SubagentStop",
                                                   "PreCompact",
                                                   "PostCompact",
                                                   "StopFailure",
                                                   "UserPromptSubmit",
                                                   "PermissionDenied",
                                                   "PermissionRequest",
                                                   "SubagentStart",
                                                   "TaskCreated",
                                                   "TaskCompleted",
                                                   "InstructionsLoaded",
                                                   "UserPromptExpansion",
                                                   "PostToolBatch",
                                                   "WorktreeCreate",
                                                   "WorktreeRemove",
                                                   "Setup",
                                                   "MessageDisplay",
                                                   "CwdChanged",
                                                   "FileChanged",
                                                   "ConfigChange"};

constexpr std::array<std::string_view, 5> kToolEvents{"PreToolUse", "PostToolUse", "PostToolUseFailure",
                                                      "PermissionDenied", "PermissionRequest"};

constexpr std::string_view kRegexPrefix = "regex:";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_name_list(std::string_view matcher) {
  return std::all_of(matcher.begin(), matcher.end(), [](char c) { return is_name_char(c) || c == '|'; });
}

// Compiled on every test on purpose: a bad expression warns each time it is tested.
bool regex_search(std::string_view pattern, std::string_view subject) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) {
    TEVRA_WARN(log::targets::kCoreHooksRunner, "invalid regex in hook matcher", log::str("pattern", pattern),
               log::str("err", re.error()));
    return false;
  }
  return RE2::PartialMatch(subject, re);
}

// A name of a matcher's list selects the tool of that name, or every tool of the family it names.
bool name_selects(std::string_view name, std::string_view subject) {
  if (name == subject) return true;
  const std::optional<tools::RuleFamily> family = tools::rule_alias_family(name);
  return family && tools::tool_traits(subject).rule_family == *family;
}

// The families' names first, then the built-in tools', in the order suggestions prefer them.
const std::vector<std::string_view>& tool_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const tools::RuleAlias& alias : tools::kRuleAliases) out.push_back(alias.name);
    for (tools::BuiltinToolId id : tools::kAllBuiltinToolIds) out.push_back(tools::builtin_tool_name(id));
    return out;
  }();
  return names;
}

// "mcp__<server>" or "mcp__<server>__<tool>": the name of an MCP server's tools, which are not
// known before their server answers.
bool is_mcp_name(std::string_view name) {
  if (!name.starts_with("mcp__")) return false;
  const std::string_view server = name.substr(5);
  return !server.empty() && !server.starts_with("__");
}

bool known_name(std::string_view name) {
  return is_mcp_name(name) || std::find(tool_names().begin(), tool_names().end(), name) != tool_names().end();
}

// The names of a list that are no tool's, and the list with each replaced by the name it plainly
// meant (none when one has no such name).
struct ListCheck {
  std::vector<std::string> unknown;
  std::optional<std::string> mended;
};
ListCheck check_list(std::string_view list) {
  ListCheck out;
  std::vector<std::string> names;
  bool mendable = true;
  for (std::string_view piece : base::split(list, "|")) {
    names.emplace_back(piece);
    if (piece.empty() || known_name(piece)) continue;
    out.unknown.emplace_back(piece);
    if (auto near = nearest_tool_name(piece)) {
      names.back() = std::move(*near);
    } else {
      mendable = false;
    }
  }
  if (mendable) out.mended = base::join(names, "|");
  return out;
}

}  // namespace

std::optional<std::string> nearest_tool_name(std::string_view name) {
  const std::string folded = base::folded_name(name);
  for (const tools::RuleAlias& elsewhere : tools::kFamilyNamesElsewhere) {
    if (base::folded_name(elsewhere.name) != folded) continue;
    for (const tools::RuleAlias& alias : tools::kRuleAliases) {
      if (alias.family == elsewhere.family) return std::string(alias.name);
    }
  }
  return base::closest_name(name, tool_names());
}

std::span<const std::string_view> hook_event_names() { return kEvents; }

bool hook_event_has_tool(std::string_view event) {
  return std::find(kToolEvents.begin(), kToolEvents.end(), event) != kToolEvents.end();
}

bool hook_matcher_matches(std::string_view matcher, std::string_view subject) {
  if (matcher.empty() || matcher == "*") return true;
  if (matcher.starts_with(kRegexPrefix)) return regex_search(matcher.substr(kRegexPrefix.size()), subject);
  if (is_name_list(matcher)) {
    for (std::string_view name : base::split(matcher, "|")) {
      if (name_selects(name, subject)) return true;
    }
    return false;
  }
  return regex_search(matcher, subject);
}

std::string HookNameFault::to_string() const {
  return suggestion ? problem + " (did you mean `" + *suggestion + "`?)" : problem;
}

std::optional<HookNameFault> hook_event_fault(std::string_view event) {
  if (std::find(kEvents.begin(), kEvents.end(), event) != kEvents.end()) return std::nullopt;
  return HookNameFault{"is not a hook event, so its hooks never run", base::closest_name(event, kEvents)};
}

std::optional<HookNameFault> hook_matcher_fault(std::string_view event, std::string_view matcher) {
  if (!hook_event_has_tool(event) || matcher.empty() || matcher == "*") return std::nullopt;
  const bool prefixed = matcher.starts_with(kRegexPrefix);
  if (!prefixed && is_name_list(matcher)) {
    ListCheck list = check_list(matcher);
    if (list.unknown.empty()) return std::nullopt;
    return HookNameFault{"names no tool: `" + base::join(list.unknown, "`, `") + "`", std::move(list.mended)};
  }
  const std::string_view expression = prefixed ? matcher.substr(kRegexPrefix.size()) : matcher;
  // What remains of the expression's names when its other characters go: "run_bash(" meant run_bash.
  std::string letters;
  for (char c : expression) {
    if (is_name_char(c) || c == '|') letters += c;
  }
  auto letters_mended = [&]() -> std::optional<std::string> {
    if (letters.empty()) return std::nullopt;
    ListCheck list = check_list(letters);
    return list.mended;
  };
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(expression, options);
  if (!re.ok()) {
    return HookNameFault{"is not a regular expression that can be read (" + re.error() + ")", letters_mended()};
  }
  for (tools::BuiltinToolId id : tools::kAllBuiltinToolIds) {
    if (RE2::PartialMatch(tools::builtin_tool_name(id), re)) return std::nullopt;
  }
  // A family's name, which the expression is never tested on.
  std::vector<std::string> families;
  std::vector<tools::RuleFamily> seen;
  for (const tools::RuleAlias& alias : tools::kRuleAliases) {
    if (std::find(seen.begin(), seen.end(), alias.family) != seen.end()) continue;
    if (RE2::PartialMatch(alias.name, re)) {
      families.emplace_back(alias.name);
      seen.push_back(alias.family);
    }
  }
  if (!families.empty()) {
    return HookNameFault{"matches no tool, only the name of a family, which a list of names selects",
                         base::join(families, "|")};
  }
  // A tool's name in other letters or separators ("run-bash", "Run Bash"); any other expression
  // may be meant for the tools of an MCP server.
  const std::string folded = base::folded_name(expression);
  for (std::string_view name : tool_names()) {
    if (base::folded_name(name) == folded) {
      return HookNameFault{"matches no tool", std::string(name)};
    }
  }
  return std::nullopt;
}

}  // namespace tevra::hook_config
