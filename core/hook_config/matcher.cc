#include "core/hook_config/matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>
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

// A matcher's list selects tools by their own names only.
bool known_name(std::string_view name) { return is_mcp_name(name) || tools::builtin_tool_id(name).has_value(); }

// The family a name stands for in a rule or in another program, letter case, "_", "-" and blanks
// aside ("Bash", "BASH", "Edit", "Shell"); none for any other name.
std::optional<tools::RuleFamily> family_named(std::string_view name) {
  const std::string folded = base::folded_name(name);
  for (const auto& table : {std::span<const tools::RuleAlias>(tools::kRuleAliases),
                            std::span<const tools::RuleAlias>(tools::kFamilyNamesElsewhere)}) {
    for (const tools::RuleAlias& alias : table) {
      if (base::folded_name(alias.name) == folded) return alias.family;
    }
  }
  return std::nullopt;
}

// What a matcher writes for a name a rule would take: a family's tools by their own names
// ("Read" is "read_file|read_files|glob|grep|list_dir"), a tool's name as it is.
std::vector<std::string> matcher_names(std::string_view name) {
  std::vector<std::string> out;
  const std::optional<tools::RuleFamily> family = tools::rule_alias_family(name);
  if (!family) {
    out.emplace_back(name);
    return out;
  }
  for (const tools::ToolTraits& t : tools::all_tool_traits()) {
    if (t.rule_family == *family) out.emplace_back(t.name);
  }
  return out;
}

// The names of a list that are no tool's, and the list with each replaced by the tools it plainly
// meant, once each and without empty pieces, which select no tool (none when a name meant none).
struct ListCheck {
  std::vector<std::string> unknown;
  bool family = false;  // one of them is a family's name
  std::optional<std::string> mended;
};
ListCheck check_list(std::string_view list) {
  ListCheck out;
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  bool mendable = true;
  for (std::string_view piece : base::split(list, "|")) {
    if (piece.empty()) continue;
    if (known_name(piece)) {
      add(std::string(piece));
      continue;
    }
    out.unknown.emplace_back(piece);
    out.family = out.family || family_named(piece).has_value();
    if (auto near = nearest_tool_name(piece)) {
      for (const std::string& name : matcher_names(*near)) add(name);
    } else {
      mendable = false;
    }
  }
  if (mendable && !names.empty()) out.mended = base::join(names, "|");
  return out;
}

// The names a rule gives a family, and "Edit", which other programs give the writers: an
// expression that meets one of them and no tool was written for that family.
std::vector<std::string_view> family_names() {
  std::vector<std::string_view> out;
  for (const tools::RuleAlias& alias : tools::kRuleAliases) out.push_back(alias.name);
  out.insert(out.end(), {"Edit", "edit"});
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
      if (name == subject) return true;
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
    std::string problem = "names no tool: `" + base::join(list.unknown, "`, `") + "`";
    if (list.family) problem += "; a matcher takes each tool's own name, not a family's";
    return HookNameFault{std::move(problem), std::move(list.mended)};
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
  std::vector<std::string> names;
  std::vector<std::string> meant;
  std::vector<tools::RuleFamily> seen;
  for (std::string_view name : family_names()) {
    const std::optional<tools::RuleFamily> family = family_named(name);
    if (!family || std::find(seen.begin(), seen.end(), *family) != seen.end()) continue;
    if (!RE2::PartialMatch(name, re)) continue;
    seen.push_back(*family);
    names.emplace_back(name);
    for (std::string& tool : matcher_names(*nearest_tool_name(name))) meant.push_back(std::move(tool));
  }
  if (!names.empty()) {
    return HookNameFault{"matches no tool, only the name of a family: `" + base::join(names, "`, `") +
                             "`; a matcher is tested on each tool's own name",
                         base::join(meant, "|")};
  }
  // A tool's name in other letters or separators ("run-bash", "Run Bash"); any other expression
  // may be meant for the tools of an MCP server.
  const std::string folded = base::folded_name(expression);
  for (tools::BuiltinToolId id : tools::kAllBuiltinToolIds) {
    const std::string_view name = tools::builtin_tool_name(id);
    if (base::folded_name(name) == folded) return HookNameFault{"matches no tool", std::string(name)};
  }
  return std::nullopt;
}

}  // namespace tevra::hook_config
