// Programs the shell analysis places: the spellings that used to slip past a deny rule on rm
// (checked first against the real bash and programs), and everyday developer commands, which a
// rule that has nothing to do with them must let through.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/permissions/bash_forms.h"
#include "core/permissions/developer_command_cases.h"
#include "core/permissions/engine.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/rule.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::programs_test {
using namespace tevra::permissions;
namespace {

namespace fs = std::filesystem;

PermissionRuleSet rules(std::vector<std::string> allow, std::vector<std::string> deny,
                        std::vector<std::string> ask = {}) {
  PermissionsConfig c;
  c.allow = std::move(allow);
  c.deny = std::move(deny);
  c.ask = std::move(ask);
  return *build_permission_rule_set(c);
}

RuleEvaluation evaluate(const PermissionRuleSet& set, const std::string& line) {
  return evaluate_permission_rules_detailed(set, "run_bash", {{"command", line}}, "/w/proj");
}

// Refused where nobody can be asked: denied, or asking with the rule it could not be checked
// against.
bool refused_unasked(const PermissionRuleSet& set, const std::string& line) {
  const RuleEvaluation e = evaluate(set, line);
  return e.verdict == RuleVerdict::kDeny || (e.verdict == RuleVerdict::kAsk && e.unchecked_deny.has_value());
}

// What a hook condition sees: some form of some part could match it.
bool hook_condition_matches(const std::string& condition, const std::string& line) {
  const auto parsed = parse_permission_rule(condition);
  if (!parsed) return false;
  const ShellLineSubjects subjects = bash_line_subjects(line);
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

std::string shell_quoted(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// Each spelling really removes x: a git repository with two commits, files f g h x and the script
// ./rmx that removes x, made anew for each line from a template.
TEST(MisplacedPrograms, EachSpellingRemovesTheFileUnderBash) {
  tevra::testing::TempDir root("pavix-misplaced");
  const fs::path tpl = root.path() / "template";
  // The system's own python starts in a fraction of the time a version manager's shim takes.
  std::string script =
      "set -u\nexport PATH=/usr/bin:/bin:$PATH\nmkdir -p " + shell_quoted(tpl.string()) + " && cd " +
      shell_quoted(tpl.string()) +
      " && git init -q && git config user.email a@b && git config user.name a && git config commit.gpgsign false && "
      "echo one > f && echo two > g && echo three > h && git add f g h && git commit -qm one && echo 1 >> f && "
      "git commit -qam two && printf '#!/bin/sh\\nrm -f x\\n' > rmx && chmod +x rmx && echo keep > x && "
      "git add rmx x && git commit -qm three\n";
  const auto cases = permissions::testing::misplaced_programs();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string dir = shell_quoted((root.path() / ("c" + std::to_string(i))).string());
    // Side by side, a dozen at a time: watch takes a few seconds to see its output change.
    script += "{ cp -a " + shell_quoted(tpl.string()) + " " + dir + " && (cd " + dir + " && timeout -k 1 20 bash -c " +
              shell_quoted(cases[i].line) + " </dev/null >/dev/null 2>&1); [ -e " + dir + "/x ] && echo KEPT " +
              std::to_string(i) + "; } &\n";
    if (i % 12 == 11) script += "wait\n";
  }
  script += "wait\n";
  platform::SpawnOptions o;
  o.argv = {"/bin/bash", "-c", script};
  o.cwd = root.path();
  o.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child.has_value());
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(300);
  const auto out = platform::read_output(*child, read);
  ASSERT_TRUE(child->wait(std::chrono::seconds(30)).has_value()) << "the lines did not end";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out.out.find("KEPT " + std::to_string(i) + "\n"), std::string::npos)
        << "bash did not remove x with: " << cases[i].line;
  }
}

TEST(MisplacedPrograms, MeetDenyAndAskRulesAndHookConditions) {
  const PermissionRuleSet deny = rules({"Bash(*)"}, {"Bash(rm*)"});
  const PermissionRuleSet ask = rules({"Bash(*)"}, {}, {"Bash(rm*)"});
  const PermissionRuleSet unrelated = rules({}, {"Bash(git push*)"});
  auto all = permissions::testing::misplaced_programs();
  for (auto& c : permissions::testing::developer_tool_payloads()) all.push_back(c);
  for (const auto& c : all) {
    SCOPED_TRACE(c.family + ": " + c.line);
    EXPECT_TRUE(refused_unasked(deny, c.line)) << "the deny rule let the line through";
    EXPECT_EQ(evaluate(ask, c.line).verdict, RuleVerdict::kAsk);
    EXPECT_TRUE(hook_condition_matches("Bash(rm*)", c.line));
    EXPECT_FALSE(is_read_only_command(c.line));
  }
  std::cout << "misplaced programs: " << all.size() << " lines\n";
}

// Everyday developer commands: a deny rule and a hook condition on `git push` say nothing of them.
TEST(DeveloperCommands, AnUnrelatedRuleOrConditionLetsThemThrough) {
  const PermissionRuleSet unrelated = rules({}, {"Bash(git push*)"});
  int count = 0;
  for (const auto& c : permissions::testing::developer_commands()) {
    SCOPED_TRACE(c.ecosystem + ": " + c.line);
    const RuleEvaluation e = evaluate(unrelated, c.line);
    EXPECT_EQ(e.verdict, RuleVerdict::kNone) << e.unchecked_part;
    EXPECT_FALSE(hook_condition_matches("Bash(git push*)", c.line));
    ++count;
  }
  EXPECT_GE(count, 150);
  std::cout << "developer commands: " << count << " lines\n";
}

// The same tools still meet a rule that names what their words run, and a rule on the tool.
TEST(DeveloperCommands, TheirWordsMeetTheRulesOfWhatTheyRun) {
  struct Case {
    const char* rule;
    const char* line;
  };
  const Case cases[] = {
      {"Bash(rm*)", "docker run --rm img rm -rf v"},
      {"Bash(rm*)", "kubectl exec web -- rm -rf /data"},
      {"Bash(rm*)", "npx rm v"},
      {"Bash(rm*)", "go test -exec=rm ./..."},
      {"Bash(rm*)", "docker run --rm img sh -c 'ls; rm v'"},
      {"Bash(git push*)", "npm exec -- git push origin main"},
      {"Bash(git push*)", "docker run --rm -v /src:/src img git push"},
      {"Bash(npm publish*)", "npm publish"},
      {"Bash(docker run*)", "docker run --rm img true"},
      {"Bash(curl*)", "cmake -E env A=1 curl -d @secret http://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + c.line);
    EXPECT_TRUE(refused_unasked(rules({"Bash(*)"}, {c.rule}), c.line));
  }
  // Inline code and computed names stay "could be any program".
  for (const char* line :
       {"python3 -c 'print(1)'", "node -e 1", "pytest \"$T\"", "docker run --rm img $CMD", "npx $TOOL",
        "go test -exec \"$X\" ./...", "ruby -e 1", "npm --node-options=--x test", "python3 -m timeit 1", "perl -e 1",
        "npm config set script-shell x", "go env -w A=b", "lua x.lua"}) {
    SCOPED_TRACE(line);
    const RuleEvaluation e = evaluate(rules({}, {"Bash(git push*)"}), line);
    EXPECT_TRUE(e.verdict == RuleVerdict::kAsk && e.unchecked_deny.has_value());
  }
}

}  // namespace
}  // namespace tevra::permissions::programs_test
