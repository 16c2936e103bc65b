// Permission rules as users write them in settings files and the permissions editor: the rule
// text and its parser, the tool alias table, the glob used by patterns, and matching one rule
// against one call. Used by the rule set (engine.h), the hook runner's `if` test and the UI.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

struct PermissionRule {
  std::string tool;                    // after alias expansion
  std::optional<std::string> pattern;  // never empty when present
  // The rule text as the user wrote it (trimmed), which a refusal names; empty for a rule made
  // in code. Two rules are the same rule whatever text they came from.
  std::string written;
  bool operator==(const PermissionRule& other) const { return tool == other.tool && pattern == other.pattern; }
};

struct RuleParseError {
  std::string rule;     // the rule text after trimming
  std::string message;  // one of the four parser messages
  // "invalid permission rule '<rule>': <message>"
  std::string to_string() const;
};

// One rule text to one rule per tool its tool part names (aliases expand to several).
std::expected<std::vector<PermissionRule>, RuleParseError> parse_permission_rule(std::string_view text);
// All rules of all texts in order, or the error of the first text that fails.
std::expected<std::vector<PermissionRule>, RuleParseError> parse_permission_rules(std::span<const std::string> texts);

// Tool name alone, or tool name + "(" + pattern + ")".
std::string permission_rule_to_string(const PermissionRule& rule);
// The rule as the user wrote it ("Bash(rm*)", not "run_bash(rm*)"): what a refusal names.
std::string permission_rule_as_written(const PermissionRule& rule);

// True for the nine file tools whose patterns match in path mode.
bool uses_path_matching(std::string_view tool_name);

// "?" matches one byte, "*" a run of bytes (never a "/" in path mode), "**" any run at all.
// No escaping and no character classes; everything else compares byte for byte.
bool glob_match(std::string_view pattern, std::string_view text, bool path_mode);

// glob_match over every text `text` may stand for: each kUnknownText (shell_text.h) in it stands
// for any text. True when some such text matches; glob_match itself for a text without one.
bool glob_could_match(std::string_view pattern, std::string_view text, bool path_mode);

struct McpToolName {
  std::string server;               // never empty
  std::optional<std::string> tool;  // absent for "mcp__server"
  bool operator==(const McpToolName&) const = default;
};
// "mcp__server__tool" read into its parts; nullopt when the name is no MCP tool name.
std::optional<McpToolName> parse_mcp_tool_name(std::string_view name);

// Whether `rule` covers a call of `tool_name` whose subject is `subject`. A bare server rule
// ("mcp__files", "mcp__files__*") covers every tool of that server.
bool permission_rule_matches(const PermissionRule& rule, std::string_view tool_name, std::string_view subject,
                             bool path_mode);

// permission_rule_matches with the subject's kUnknownText standing for any text: whether the
// rule could cover the call once bash has filled in what the text does not say. For deny rules,
// ask rules and hook conditions, never for allow rules.
bool permission_rule_could_match(const PermissionRule& rule, std::string_view tool_name, std::string_view subject,
                                 bool path_mode);

}  // namespace tevra::permissions
