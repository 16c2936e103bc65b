#include "core/permissions/engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/http/url.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/bash_mentions.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/denial_log.h"
#include "core/permissions/path_check.h"
#include "core/permissions/readonly_git.h"
#include "core/permissions/subject.h"
#include "core/platform/git_process.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::permissions {
namespace {

constexpr std::array<std::string_view, 12> kBuiltinDeny{
    "Bash(rm -rf /)",      "Bash(rm -rf ~)",       "Bash(rm -rf $HOME)", "Bash(rm -rf /home)",
    "Bash(rm -rf /Users)", "Bash(chmod -R 777 /)", "Bash(mkfs*)",        "Bash(dd *of=/dev/*)",
    "Bash(shutdown*)",     "Bash(reboot)",         "Bash(halt)",         "Bash(poweroff)"};

constexpr std::string_view kLogTarget = log::targets::kPermissions;

// One thing a call's rules are matched against: a simple command of a shell line, or a file.
struct CallSubject {
  std::string written;             // what allow rules see
  std::vector<std::string> forms;  // what deny and ask rules see: `written` first
  bool any_program = false;        // a shell part that could be any program
  std::string why;                 // why, when it is not the part's text itself (git's configuration)
};

struct CallSubjects {
  std::vector<CallSubject> subjects;
  bool path_mode = false;
  bool uncertain = false;  // the shell line could not be followed for sure
};

// `configured_programs`: a git command that git's configuration can make start a program is a
// part that could be any program. Asking git costs a process, so only when a rule could care.
CallSubjects subjects_of_call(std::string_view tool_name, const nlohmann::json& input, std::string_view working_dir,
                              bool configured_programs = false) {
  CallSubjects call;
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  if (traits.runs_command()) {
    std::string command;
    if (input.is_object()) {
      auto it = input.find(traits.command_member);
      if (it != input.end() && it->is_string()) command = it->get<std::string>();
    }
    ShellLineSubjects line = bash_line_subjects(command, working_dir);
    std::vector<std::string> why(line.parts.size());
    if (configured_programs) mark_git_configured_programs(line, command, working_dir, &why);
    // A line given other than as the `command` text is one no check has read.
    call.uncertain = line.uncertain || unread_call_input(tool_name, input).has_value();
    for (std::size_t i = 0; i < line.parts.size(); ++i) {
      auto& part = line.parts[i];
      call.subjects.push_back(
          CallSubject{std::move(part.written), std::move(part.forms), part.any_program, std::move(why[i])});
    }
    return call;
  }
  // A fetch is judged by the host it reaches, "domain:<host>" (WebFetch(domain:example.com)); deny
  // and ask rules also see the input as before.
  if (traits.rule_family == tools::RuleFamily::kWebFetch && input.is_object() && input.contains("url") &&
      input["url"].is_string()) {
    if (auto url = http::parse_absolute_url(input["url"].get_ref<const std::string&>()); url && !url->host.empty()) {
      const std::string domain = "domain:" + url->host;
      CallSubject subject{domain, {domain}, false};
      for (std::string& s : permission_subjects_of_call(tool_name, input, working_dir)) {
        subject.forms.push_back(std::move(s));
      }
      call.subjects.push_back(std::move(subject));
      call.uncertain = unread_call_input(tool_name, input).has_value();
      return call;
    }
  }
  call.path_mode = uses_path_matching(tool_name);
  // Allow rules see the path as written; deny and ask rules also where links lead, and both
  // paths of an input that names two.
  std::vector<std::string> written = permission_subjects_of_call(tool_name, input, working_dir);
  std::vector<std::vector<std::string>> forms = permission_subject_forms_of_call(tool_name, input, working_dir);
  for (std::size_t i = 0; i < written.size(); ++i) {
    std::vector<std::string> f = i < forms.size() ? std::move(forms[i]) : std::vector<std::string>{};
    if (std::find(f.begin(), f.end(), written[i]) == f.end()) f.insert(f.begin(), written[i]);
    call.subjects.push_back(CallSubject{std::move(written[i]), std::move(f), false});
  }
  // An input that names two paths is never allowed by a rule: no rule was shown both. Nor one
  // whose paths the checks cannot read as the tool reads them: it could meet any rule.
  call.uncertain = path_key_conflict(tool_name, input).has_value() || unread_call_input(tool_name, input).has_value();
  return call;
}

bool is_builtin_deny(const PermissionRule& rule) {
  if (tools::tool_traits(rule.tool).rule_family != tools::RuleFamily::kBash || !rule.pattern) return false;
  const std::string text = "Bash(" + *rule.pattern + ")";
  return std::find(kBuiltinDeny.begin(), kBuiltinDeny.end(), text) != kBuiltinDeny.end();
}

// A form that holds text bash only knows when it runs (kUnknownText) meets every rule that could
// match it, except the built-in deny rules: those name exact commands, and taking them to match
// whatever an unknown text might be would refuse every here-document fed to an interpreter.
struct Match {
  const PermissionRule* rule = nullptr;
  bool sure = false;  // a form the line spells matches, not only a text bash makes when it runs
};

Match first_match(const std::vector<PermissionRule>& rules, std::string_view tool, std::span<const std::string> forms,
                  bool path_mode) {
  Match maybe;
  for (const PermissionRule& r : rules) {
    for (const std::string& form : forms) {
      if (form.find(kUnknownText) == std::string::npos) {
        if (permission_rule_matches(r, tool, form, path_mode)) return Match{&r, true};
      } else if (maybe.rule == nullptr && !is_builtin_deny(r) &&
                 permission_rule_could_match(r, tool, form, path_mode)) {
        maybe = Match{&r, false};
      }
    }
  }
  return maybe;
}

// Whether a deny or ask rule the user configured names `tool`: the rules a part that could be any
// program can meet (the built-in deny rules name exact commands).
bool configured_rules_name(const PermissionRuleSet& rules, std::string_view tool) {
  auto names = [&](const PermissionRule& r) { return r.tool == tool && !is_builtin_deny(r); };
  return std::any_of(rules.deny.begin(), rules.deny.end(), names) ||
         std::any_of(rules.ask.begin(), rules.ask.end(), names);
}

void append(std::vector<PermissionRule>& to, std::vector<PermissionRule> rules) {
  for (auto& r : rules) to.push_back(std::move(r));
}

}  // namespace

std::span<const std::string_view> builtin_deny_rule_texts() { return kBuiltinDeny; }

PermissionRuleSet permission_rules_builtin() {
  PermissionRuleSet set;
  for (std::string_view text : kBuiltinDeny) {
    // The built-in texts are constants that always parse.
    if (auto rules = parse_permission_rule(text)) append(set.deny, std::move(*rules));
  }
  return set;
}

std::expected<PermissionRuleSet, RuleParseError> build_permission_rule_set(const PermissionsConfig& config) {
  PermissionRuleSet set = permission_rules_builtin();
  auto deny = parse_permission_rules(config.deny);
  if (!deny) return std::unexpected(std::move(deny.error()));
  append(set.deny, std::move(*deny));
  auto ask = parse_permission_rules(config.ask);
  if (!ask) return std::unexpected(std::move(ask.error()));
  set.ask = std::move(*ask);
  auto allow = parse_permission_rules(config.allow);
  if (!allow) return std::unexpected(std::move(allow.error()));
  set.allow = std::move(*allow);
  set.additional_directories = config.additional_directories;
  return set;
}

RuleSetChoice choose_permission_rule_set(const PermissionsConfig& merged, std::span<const std::string> load_failures) {
  RuleSetChoice choice;
  choice.rules = permission_rules_builtin();
  bool restrictive_rule_failed = false;
  auto take = [&](const std::vector<std::string>& texts, std::vector<PermissionRule>& into, bool restrictive) {
    for (const std::string& text : texts) {
      auto rules = parse_permission_rule(text);
      if (rules) {
        append(into, std::move(*rules));
        continue;
      }
      choice.warnings.push_back("invalid permission rule in settings.json: " + rules.error().to_string());
      restrictive_rule_failed = restrictive_rule_failed || restrictive;
    }
  };
  take(merged.deny, choice.rules.deny, true);
  take(merged.ask, choice.rules.ask, true);
  std::vector<PermissionRule> allow;
  take(merged.allow, allow, false);
  for (const std::string& failure : load_failures) choice.warnings.push_back(failure);
  choice.rules.additional_directories = merged.additional_directories;
  // A deny or ask rule we could not read, or a layer we could not load, may have been meant to
  // hold back some of what the allow rules cover. Until it is fixed, those calls ask.
  if ((restrictive_rule_failed || !load_failures.empty()) && !merged.allow.empty()) {
    choice.allow_rules_dropped = true;
    choice.warnings.push_back(
        "allow rules from settings are not in force until the settings are fixed; calls they would "
        "allow will ask");
  } else {
    choice.rules.allow = std::move(allow);
  }
  for (const std::string& w : choice.warnings) {
    TEVRA_WARN(kLogTarget, w);
  }
  return choice;
}

RuleEvaluation evaluate_permission_rules_detailed(const PermissionRuleSet& rules, std::string_view tool_name,
                                                  const nlohmann::json& input, std::string_view working_dir) {
  const CallSubjects call = subjects_of_call(tool_name, input, working_dir, configured_rules_name(rules, tool_name));
  RuleEvaluation out;
  if (call.subjects.empty() && !call.uncertain) return out;
  bool asked = false;
  bool all_allowed = true;
  for (const CallSubject& subject : call.subjects) {
    const Match deny = first_match(rules.deny, tool_name, subject.forms, call.path_mode);
    if (deny.rule != nullptr && (deny.sure || !subject.any_program)) {
      // A text made when the line runs (an expansion in an argument) of a program the analysis
      // knows still meets the rule: the program is the one the rule names.
      out.verdict = RuleVerdict::kDeny;
      out.unchecked_deny.reset();
      return out;
    }
    if (deny.rule != nullptr && !out.unchecked_deny) {
      out.unchecked_deny = *deny.rule;
      out.unchecked_part = subject.written;
      out.unchecked_why = subject.why;
    }
    if (first_match(rules.ask, tool_name, subject.forms, call.path_mode).rule != nullptr) asked = true;
    // Allow rules see the command as written, and only as written.
    const bool allowed = std::any_of(rules.allow.begin(), rules.allow.end(), [&](const PermissionRule& r) {
      return permission_rule_matches(r, tool_name, subject.written, call.path_mode);
    });
    if (!allowed) all_allowed = false;
  }
  // A line the splitter could not follow may run commands no rule was shown: it could meet any
  // configured deny rule.
  if (call.uncertain && !out.unchecked_deny) {
    for (const PermissionRule& r : rules.deny) {
      if (r.tool == tool_name && !is_builtin_deny(r)) {
        out.unchecked_deny = r;
        out.unchecked_part = tools::tool_traits(tool_name).runs_command() && !unread_call_input(tool_name, input)
                                 ? std::string(base::trim_ws(input.is_object() && input.contains("command") &&
                                                                     input["command"].is_string()
                                                                 ? input["command"].get_ref<const std::string&>()
                                                                 : std::string()))
                                 : permission_summary(input);
        break;
      }
    }
  }
  if (asked || call.uncertain || out.unchecked_deny) {
    out.verdict = RuleVerdict::kAsk;
  } else {
    out.verdict = all_allowed ? RuleVerdict::kAllow : RuleVerdict::kNone;
  }
  return out;
}

RuleVerdict evaluate_permission_rules(const PermissionRuleSet& rules, std::string_view tool_name,
                                      const nlohmann::json& input, std::string_view working_dir) {
  return evaluate_permission_rules_detailed(rules, tool_name, input, working_dir).verdict;
}

namespace {

// Whether git may print a file `rule` covers from what it stores in the repository at `folder`:
// the rule's pattern names a tracked file, or one some commit holds. When git cannot tell in
// time, it may.
bool git_may_print(const PermissionRule& rule, const std::string& folder) {
  if (!rule.pattern) return true;
  const std::string& pattern = *rule.pattern;
  if (pattern.find_first_of("[\\") != std::string::npos || pattern.starts_with("/") || pattern.starts_with("~") ||
      pattern.find(kUnknownText) != std::string::npos) {
    return true;
  }
  const std::string spec = ":(glob)" + pattern;
  platform::OwnGitRun how;
  how.cwd = std::filesystem::path(folder);
  how.read_limit = std::chrono::seconds(5);
  how.exit_limit = std::chrono::seconds(2);
  how.max_bytes = 4096;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls-files", "-z", "--", spec},
        std::vector<std::string>{"log", "--all", "-1", "--format=%H", "--", spec}}) {
    auto run = platform::run_own_git(args, how);
    if (!run || !run->status) return true;
    if (run->status->code && *run->status->code != 0) return false;  // no repository: git prints nothing
    if (!run->captured.out.empty()) return true;
  }
  return false;
}

// Whether every file `rule` covers lies below a hidden name (one starting with ".") that is not
// part of `root` (a subject, relative to the working folder).
bool hidden_below(const PermissionRule& rule, const std::string& root) {
  if (!rule.pattern) return false;
  const std::vector<std::string_view> root_parts = base::split(root, "/");
  for (std::string_view part : base::split(*rule.pattern, "/")) {
    if (part.size() < 2 || part.front() != '.' || part == "..") continue;
    if (part.find_first_of("*?") != std::string_view::npos) continue;
    if (std::find(root_parts.begin(), root_parts.end(), part) == root_parts.end()) return true;
  }
  return false;
}

}  // namespace

std::optional<ShellReadRuleHit> shell_read_rule_hit(const PermissionRuleSet& rules, std::string_view command_line,
                                                    std::string_view working_dir) {
  std::vector<std::pair<const PermissionRule*, bool>> read_rules;
  for (const PermissionRule& r : rules.deny) {
    if (tools::tool_traits(r.tool).reads_file_text) read_rules.emplace_back(&r, true);
  }
  for (const PermissionRule& r : rules.ask) {
    if (tools::tool_traits(r.tool).reads_file_text) read_rules.emplace_back(&r, false);
  }
  if (read_rules.empty()) return std::nullopt;
  const std::string unknown(1, kUnknownText);
  std::optional<ShellReadRuleHit> found;
  auto consider = [&](const PermissionRule& rule, bool deny, const std::string& word) {
    if (!found || (deny && !found->deny)) found = ShellReadRuleHit{rule, deny, word};
  };
  for (const ShellMention& m : shell_mentions(command_line, working_dir)) {
    // Listing a file, removing it or writing into it is no read.
    if (m.names_only || m.changes_only || (m.writes && !m.walks)) continue;
    if (m.git_stored) {
      for (const auto& [rule, deny] : read_rules) {
        if ((!found || (deny && !found->deny)) && (!m.settled || git_may_print(*rule, m.place))) {
          consider(*rule, deny, m.word);
        }
      }
      continue;
    }
    // What the rules see of the place: as the file tools' paths are, and as the line spells it.
    std::vector<std::string> subjects;
    if (m.settled) {
      subjects = path_subject_forms(m.place, working_dir);
    } else {
      subjects.push_back(m.place);
    }
    if (!m.written.empty()) subjects.push_back(m.written);
    const std::size_t named = subjects.size();
    if (m.walks) {
      for (std::size_t i = 0; i < named; ++i) {
        subjects.push_back(subjects[i] == "." ? unknown : subjects[i] + "/" + unknown);
      }
    }
    for (const auto& [rule, deny] : read_rules) {
      for (std::size_t i = 0; i < subjects.size(); ++i) {
        // A walk that leaves hidden names out never reaches a file whose pattern passes through
        // one below where the walk starts.
        if (i >= named && m.skips_hidden && hidden_below(*rule, subjects[i - named])) continue;
        if (permission_rule_could_match(*rule, rule->tool, subjects[i], true)) {
          consider(*rule, deny, m.word);
          break;
        }
      }
    }
    if (found && found->deny) return found;
  }
  return found;
}

bool shell_reads_meet_read_rules(const PermissionRuleSet& rules, std::string_view command_line,
                                 std::string_view working_dir) {
  return shell_read_rule_hit(rules, command_line, working_dir).has_value();
}

bool has_read_deny_rules(const PermissionRuleSet& rules) {
  return std::any_of(rules.deny.begin(), rules.deny.end(),
                     [](const PermissionRule& r) { return r.tool == tools::kReadFileTool; });
}

bool read_deny_covers(const PermissionRuleSet& rules, std::string_view path, bool is_dir,
                      std::string_view working_dir) {
  if (!has_read_deny_rules(rules)) return false;
  std::vector<std::string> forms = path_subject_forms(path, working_dir);
  if (is_dir) {
    const std::size_t n = forms.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!forms[i].ends_with('/')) forms.push_back(forms[i] + "/");
    }
  }
  for (const PermissionRule& r : rules.deny) {
    if (r.tool != tools::kReadFileTool) continue;
    for (const std::string& form : forms) {
      if (permission_rule_matches(r, tools::kReadFileTool, form, true)) return true;
    }
  }
  return false;
}

std::optional<PermissionRule> matching_deny_rule(const PermissionRuleSet& rules, std::string_view tool_name,
                                                 const nlohmann::json& input, std::string_view working_dir) {
  const CallSubjects call = subjects_of_call(tool_name, input, working_dir, configured_rules_name(rules, tool_name));
  for (const CallSubject& subject : call.subjects) {
    const Match m = first_match(rules.deny, tool_name, subject.forms, call.path_mode);
    if (m.rule != nullptr && (m.sure || !subject.any_program)) return *m.rule;
  }
  return std::nullopt;
}

}  // namespace tevra::permissions
