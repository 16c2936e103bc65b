// What the permission tests ask of a rule set about one shell line: the verdict where nobody can
// be asked, and whether a hook condition could match any form of the line's parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/permissions/bash_forms.h"
#include "core/permissions/engine.h"
#include "core/permissions/rule.h"

namespace tevra::permissions::testing {

inline PermissionRuleSet rules(std::vector<std::string> allow, std::vector<std::string> deny,
                               std::vector<std::string> ask = {}) {
  PermissionsConfig c;
  c.allow = std::move(allow);
  c.deny = std::move(deny);
  c.ask = std::move(ask);
  return *build_permission_rule_set(c);
}

inline RuleEvaluation evaluate(const PermissionRuleSet& set, const std::string& line) {
  return evaluate_permission_rules_detailed(set, "run_bash", {{"command", line}}, "/w/proj");
}

// Refused where nobody can be asked: denied, or asking with the rule it could not be checked
// against.
inline bool refused_unasked(const PermissionRuleSet& set, const std::string& line) {
  const RuleEvaluation e = evaluate(set, line);
  return e.verdict == RuleVerdict::kDeny || (e.verdict == RuleVerdict::kAsk && e.unchecked_deny.has_value());
}

// What a hook condition sees: some form of some part could match it.
inline bool hook_condition_matches(const std::string& condition, const std::string& line,
                                   const std::string& folder = "/w/proj") {
  const auto parsed = parse_permission_rule(condition);
  if (!parsed) return false;
  const ShellLineSubjects subjects = bash_line_subjects(line, folder);
  if (subjects.uncertain) return true;
  for (const auto& part : subjects.parts) {
    for (const std::string& form : part.forms) {
      for (const PermissionRule& r : *parsed) {
        if (permission_rule_could_match(r, "run_bash", form, false)) return true;
      }
    }
  }
  return false;
}

}  // namespace tevra::permissions::testing
