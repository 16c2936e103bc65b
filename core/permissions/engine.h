// The rule set a tool call is judged by, and the judgement itself: twelve built-in deny rules,
// then the configured deny, ask and allow rules; deny wins over ask over allow, and a shell
// command is judged per simple command. Used by the tool-call dispatcher and the start-up code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/permissions/permissions_config.h"
#include "core/permissions/rule.h"

namespace tevra::permissions {

// Immutable once built; a reload builds a new one and swaps the shared handle.
struct PermissionRuleSet {
  std::vector<PermissionRule> deny;  // built-in rules first
  std::vector<PermissionRule> ask;
  std::vector<PermissionRule> allow;
  std::vector<std::string> additional_directories;  // as written
};

enum class RuleVerdict : std::uint8_t { kAllow = 0, kAsk = 1, kDeny = 2, kNone = 3 };

// The twelve built-in deny rule texts, in order.
std::span<const std::string_view> builtin_deny_rule_texts();

// Only the built-in deny rules.
PermissionRuleSet permission_rules_builtin();

// All-or-nothing: the first malformed text fails the build. For session grants, where a text
// that fails covers nothing.
std::expected<PermissionRuleSet, RuleParseError> build_permission_rule_set(const PermissionsConfig& config);

struct RuleSetChoice {
  PermissionRuleSet rules;
  // For the user, not only the log: a malformed rule or an unloadable layer.
  std::vector<std::string> warnings;
  bool allow_rules_dropped = false;
};

// The rule set for settings that may be partly broken. Every valid deny and ask rule is kept; a
// malformed allow rule is skipped. When a deny or ask text is malformed, or `load_failures` is
// not empty (a settings layer could not be read), the configured allow rules are dropped too, so
// such calls ask instead of running. `load_failures` are display texts of the failed layers.
RuleSetChoice choose_permission_rule_set(const PermissionsConfig& merged, std::span<const std::string> load_failures);

// What the rules say about one call, and why when it could not be told for sure.
struct RuleEvaluation {
  RuleVerdict verdict = RuleVerdict::kNone;
  // A deny rule that some part of a shell line could meet, though the line does not say that it
  // does: the part could be any program (bash_forms.h). The verdict is then ask; where nobody can
  // be asked the call is refused, saying it could not be checked against this rule.
  std::optional<PermissionRule> unchecked_deny;
  std::string unchecked_part;  // the part as written
  // Why the part could be any program when its text alone does not say: a git command that git's
  // configuration can make start one ("core.fsmonitor in /home/u/.gitconfig"). Empty otherwise.
  std::string unchecked_why;
};
RuleEvaluation evaluate_permission_rules_detailed(const PermissionRuleSet& rules, std::string_view tool_name,
                                                  const nlohmann::json& input, std::string_view working_dir);

// What the rules say about one call. `run_bash`: deny when any simple command is denied, ask
// when any asks, when the line cannot be followed for sure or when a part that could be any
// program (a git command git's configuration can make start one, readonly_git.h, included) could
// meet a deny rule (evaluate_permission_rules_detailed), allow only when every one is
// allowed as written; deny and ask rules also see each simple command in the forms bash runs it
// (bash_forms.h). `read_files`: the same over its files. File paths are resolved against
// `working_dir` before matching (see subject.h).
RuleVerdict evaluate_permission_rules(const PermissionRuleSet& rules, std::string_view tool_name,
                                      const nlohmann::json& input, std::string_view working_dir);

// Whether a `Read(...)` deny or ask rule could cover a file the shell line may read
// (shell_read_rule_hit). The read-only shortcut does not carry such a line: it asks.
bool shell_reads_meet_read_rules(const PermissionRuleSet& rules, std::string_view command_line,
                                 std::string_view working_dir);

// A Read(...) deny or ask rule that a place a shell line mentions could meet (bash_mentions.h):
// named in any piece of any word (as the line spells it too), globbed, a folder given whole and
// what lies below it, the working folder a search is given no folder for, what git prints of what
// it stores, or a place the line does not settle whose text allows it. A deny rule is found before
// an ask rule. nullopt at once when the set has no such rule.
struct ShellReadRuleHit {
  PermissionRule rule;
  bool deny = false;
  std::string word;  // what in the line reaches the file, as bash passes it
};
std::optional<ShellReadRuleHit> shell_read_rule_hit(const PermissionRuleSet& rules, std::string_view command_line,
                                                    std::string_view working_dir);

// Whether a deny rule of `read_file` (what `Read(...)` names) covers `path` (absolute, or
// relative to the working folder) as read_file would be refused it: as written or where links
// lead; a folder (`is_dir`) also with a trailing "/", so `Read(secrets/**)` covers the folder
// `secrets` itself. Touches the disk (it reads links).
bool read_deny_covers(const PermissionRuleSet& rules, std::string_view path, bool is_dir, std::string_view working_dir);
// Whether the set has any deny rule read_deny_covers consults.
bool has_read_deny_rules(const PermissionRuleSet& rules);

// The deny rule that refuses the call, matched as evaluate_permission_rules matches it.
std::optional<PermissionRule> matching_deny_rule(const PermissionRuleSet& rules, std::string_view tool_name,
                                                 const nlohmann::json& input, std::string_view working_dir);

}  // namespace tevra::permissions
