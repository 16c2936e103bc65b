#include "core/hook_config/matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "core/base/levenshtein.h"
#include "core/base/odd_characters.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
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

constexpr std::string_view kMcpPrefix = "mcp__";
constexpr std::string_view kMcpSeparator = "__";

// "mcp__<server>__<tool>": the name of an MCP server's tool, which is not known before its server
// answers. "mcp__<server>" alone is no tool's name: a tool event's subject is always a tool's.
bool is_mcp_tool_name(std::string_view name) {
  if (!name.starts_with(kMcpPrefix)) return false;
  const std::string_view rest = name.substr(kMcpPrefix.size());
  const std::size_t sep = rest.find(kMcpSeparator, 1);
  return !rest.empty() && !rest.starts_with("_") && sep != std::string_view::npos &&
         sep + kMcpSeparator.size() < rest.size();
}

bool is_mcp_server_name(std::string_view name) {
  return name.starts_with(kMcpPrefix) && name.size() > kMcpPrefix.size() && name[kMcpPrefix.size()] != '_' &&
         name.find(kMcpSeparator, kMcpPrefix.size()) == std::string_view::npos;
}

// A matcher's list selects tools by their own names only.
bool known_name(std::string_view name) { return is_mcp_tool_name(name) || tools::builtin_tool_id(name).has_value(); }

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
  bool server = false;  // one of them is an MCP server's name alone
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
    if (is_mcp_server_name(piece)) {
      // Every tool of the server, by an expression.
      out.server = true;
      mendable = false;
      continue;
    }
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

namespace {

// The events whose groups are selected by nothing: every group applies, whatever its matcher.
constexpr std::array<std::string_view, 10> kEventsWithoutSubject{
    "Stop",          "UserPromptSubmit", "TaskCreated",    "TaskCompleted",  "UserPromptExpansion",
    "PostToolBatch", "WorktreeCreate",   "WorktreeRemove", "MessageDisplay", "CwdChanged"};

// The events whose subject takes one of a few values this program gives it.
struct ClosedSubject {
  std::string_view event;
  std::string_view member;
  std::array<std::string_view, 2> values;
};
constexpr std::array<ClosedSubject, 1> kClosedSubjects{{{"SessionStart", "source", {"startup", "resume"}}}};

const ClosedSubject* closed_subject(std::string_view event) {
  for (const ClosedSubject& c : kClosedSubjects) {
    if (c.event == event) return &c;
  }
  return nullptr;
}

// The names of an expression's text, cut at every character that is no name's: "run_bash,
// write_file" holds run_bash and write_file.
std::vector<std::string> expression_names(std::string_view expression) {
  std::vector<std::string> out;
  std::string current;
  for (char c : expression) {
    if (is_name_char(c)) {
      current += c;
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Whether the expression can select a tool of an MCP server: it matches, from its start, a name
// of the form mcp__<server>__<tool>. Decided by a witness (the smallest and largest texts it can
// begin a match with, completed to such names, and names built of its own words), so a matcher
// is taken as meant for MCP tools only where one is shown that it selects.
bool selects_mcp_tool(std::string_view expression) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 anchored("^(?:" + std::string(expression) + ")", options);
  if (!anchored.ok()) return false;
  std::vector<std::string> stems{"mcp__x__x", "mcp__x__"};
  std::string min;
  std::string max;
  if (anchored.PossibleMatchRange(&min, &max, 64)) {
    while (!max.empty() && static_cast<unsigned char>(max.back()) == 0xFF) max.pop_back();
    stems.push_back(min);
    stems.push_back(max);
  }
  for (const std::string& w : expression_names(expression)) {
    if (w == "mcp") continue;
    stems.push_back("mcp__" + w + "__");
    stems.push_back("mcp__x__" + w);
    stems.push_back("mcp__x__x" + w);
  }
  for (const std::string& stem : stems) {
    for (std::string_view end : {"", "x", "_x", "__x", "x__x", "__x__x"}) {
      const std::string name = stem + std::string(end);
      if (is_mcp_tool_name(name) && RE2::PartialMatch(name, anchored)) return true;
    }
  }
  return false;
}

// A matcher written as a permission rule, "Bash(rm*)": its tool part.
std::optional<std::string_view> rule_shaped(std::string_view matcher) {
  const std::size_t open = matcher.find('(');
  if (open == std::string_view::npos || open == 0 || !matcher.ends_with(")")) return std::nullopt;
  const std::string_view tool = matcher.substr(0, open);
  if (!std::all_of(tool.begin(), tool.end(), is_name_char)) return std::nullopt;
  return tool;
}

// The alternatives of an expression's outermost "|", as written.
std::vector<std::string_view> top_alternatives(std::string_view expression) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool in_class = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < expression.size() && expression[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      out.push_back(expression.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(expression.substr(start));
  return out;
}

std::optional<HookNameFault> expression_fault(std::string_view matcher);

// Each alternative of an expression selects a tool, as each name of a list must: "run_bash|wrte_file"
// written as an expression selects run_bash alone.
std::optional<HookNameFault> tool_matcher_fault(std::string_view matcher) {
  const bool prefixed = matcher.starts_with(kRegexPrefix);
  if (prefixed || !is_name_list(matcher)) {
    const std::string_view expression = prefixed ? matcher.substr(kRegexPrefix.size()) : matcher;
    const std::vector<std::string_view> alternatives = top_alternatives(expression);
    if (alternatives.size() > 1) {
      RE2::Options options;
      options.set_log_errors(false);
      if (RE2(expression, options).ok()) {
        for (std::string_view alternative : alternatives) {
          if (alternative.empty()) continue;
          if (auto fault = expression_fault("regex:" + std::string(alternative))) {
            fault->problem = "has the alternative `" + std::string(alternative) + "`, which " + fault->problem;
            fault->suggestion.reset();
            return fault;
          }
        }
        return std::nullopt;
      }
    }
  }
  return expression_fault(matcher);
}

std::optional<HookNameFault> expression_fault(std::string_view matcher) {
  const bool prefixed = matcher.starts_with(kRegexPrefix);
  if (!prefixed && is_name_list(matcher)) {
    ListCheck list = check_list(matcher);
    if (list.unknown.empty()) return std::nullopt;
    std::string problem = "names no tool: `" + base::join(list.unknown, "`, `") + "`";
    if (list.family) problem += "; a matcher takes each tool's own name, not a family's";
    if (list.server) {
      problem += "; a tool event is tested on a tool's whole name, mcp__<server>__<tool>";
      if (list.unknown.size() == 1) list.mended = list.unknown.front() + "__.*";
    }
    return HookNameFault{std::move(problem), std::move(list.mended)};
  }
  const std::string_view expression = prefixed ? matcher.substr(kRegexPrefix.size()) : matcher;
  auto names_mended = [&](std::string_view text) -> std::optional<std::string> {
    const std::vector<std::string> names = expression_names(text);
    if (names.empty()) return std::nullopt;
    return check_list(base::join(names, "|")).mended;
  };
  if (auto tool = rule_shaped(expression); tool && !prefixed) {
    std::optional<std::string> mended = names_mended(*tool);
    return HookNameFault{"is written as a permission rule, which a matcher is not: a matcher names tools (`" +
                             mended.value_or("run_bash") + "`), and a pattern goes in the hook's `if`",
                         mended};
  }
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(expression, options);
  if (!re.ok()) {
    return HookNameFault{"is not a regular expression that can be read (" + re.error() + ")", names_mended(expression)};
  }
  // An expression is tested anywhere in a name. One that can match no letter or a single one
  // ("()", "[run_bash]", ".") matches somewhere in nearly every name, whatever it spells, so it
  // runs for every tool that holds such a letter.
  std::vector<std::string> partly;
  bool short_match = RE2::FullMatch("", re);
  for (tools::BuiltinToolId id : tools::kAllBuiltinToolIds) {
    const std::string_view name = tools::builtin_tool_name(id);
    if (RE2::FullMatch(name, re)) return std::nullopt;
    if (!RE2::PartialMatch(name, re)) continue;
    partly.emplace_back(name);
    for (char c : name) short_match = short_match || RE2::FullMatch(std::string_view(&c, 1), re);
  }
  if (!partly.empty() && !short_match) return std::nullopt;
  if (!partly.empty()) {
    const std::size_t shown = std::min<std::size_t>(partly.size(), 4);
    return HookNameFault{"matches a single letter or nothing rather than a tool's name, so it runs for " +
                             std::to_string(partly.size()) + " tools (`" +
                             base::join(std::vector<std::string>(partly.begin(), partly.begin() + shown), "`, `") +
                             "`" + (partly.size() > shown ? " ..." : "") + ")",
                         names_mended(expression)};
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
  if (!names.empty() && !selects_mcp_tool(expression)) {
    return HookNameFault{"matches no tool, only the name of a family: `" + base::join(names, "`, `") +
                             "`; a matcher is tested on each tool's own name",
                         base::join(meant, "|")};
  }
  // A tool's name in other letters or separators ("run-bash", "Run Bash").
  const std::string folded = base::folded_name(expression);
  for (tools::BuiltinToolId id : tools::kAllBuiltinToolIds) {
    const std::string_view name = tools::builtin_tool_name(id);
    if (base::folded_name(name) == folded) return HookNameFault{"matches no tool", std::string(name)};
  }
  if (selects_mcp_tool(expression)) return std::nullopt;
  return HookNameFault{
      "matches no tool: neither a built-in tool's name nor, from its start, an MCP tool's "
      "(mcp__<server>__<tool>)",
      names_mended(expression)};
}

std::optional<HookNameFault> closed_matcher_fault(const ClosedSubject& subject, std::string_view matcher) {
  const std::string values =
      "`" + base::join(std::vector<std::string>(subject.values.begin(), subject.values.end()), "`, `") + "`";
  const std::string problem = "selects no " + std::string(subject.event) + ": its `" + std::string(subject.member) +
                              "` is one of " + values;
  const bool prefixed = matcher.starts_with(kRegexPrefix);
  if (!prefixed && is_name_list(matcher)) {
    for (std::string_view piece : base::split(matcher, "|")) {
      if (std::find(subject.values.begin(), subject.values.end(), piece) == subject.values.end()) {
        return HookNameFault{problem, base::closest_name(piece, subject.values)};
      }
    }
    return std::nullopt;
  }
  const std::string_view expression = prefixed ? matcher.substr(kRegexPrefix.size()) : matcher;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(expression, options);
  if (!re.ok()) return HookNameFault{"is not a regular expression that can be read (" + re.error() + ")", {}};
  for (std::string_view value : subject.values) {
    if (RE2::PartialMatch(value, re)) return std::nullopt;
  }
  return HookNameFault{problem, std::nullopt};
}

}  // namespace

std::optional<HookNameFault> hook_matcher_fault(std::string_view event, std::string_view matcher) {
  if (matcher.empty() || matcher == "*") return std::nullopt;
  if (std::find(kEventsWithoutSubject.begin(), kEventsWithoutSubject.end(), event) != kEventsWithoutSubject.end()) {
    return HookNameFault{
        "is never tested: " + std::string(event) + " carries nothing a matcher selects, so the group runs at every one",
        std::string("*")};
  }
  if (auto odd = base::first_odd_character(matcher)) {
    std::string plain(base::trim_ws(base::plain_characters(matcher)));
    std::optional<std::string> suggestion;
    if (!plain.empty() && plain != matcher) {
      auto again = hook_matcher_fault(event, plain);
      if (!again) {
        suggestion = std::move(plain);
      } else if (again->suggestion) {
        suggestion = std::move(again->suggestion);
      }
    }
    return HookNameFault{base::odd_character_problem(*odd), std::move(suggestion)};
  }
  if (hook_event_has_tool(event)) return tool_matcher_fault(matcher);
  if (const ClosedSubject* subject = closed_subject(event)) return closed_matcher_fault(*subject, matcher);
  // Other events: what the matcher is tested on is open, so only an expression that cannot be read.
  if (!is_name_list(matcher)) {
    const std::string_view expression = matcher.starts_with(kRegexPrefix) ? matcher.substr(kRegexPrefix.size())
                                                                          : matcher;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(expression, options);
    if (!re.ok()) return HookNameFault{"is not a regular expression that can be read (" + re.error() + ")", {}};
  }
  return std::nullopt;
}

}  // namespace tevra::hook_config
