// Shell lines built at random around a command that a deny rule names: none may pass the rule
// (under --yolo such a line is refused), none may pass the read-only shortcut, and a removal of
// the home folder hidden the same ways is never taken as safe.
#include <gtest/gtest.h>

#include <iostream>

#include "core/permissions/bash_effects.h"
#include "core/permissions/engine.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/permissions/wipe_check.h"

namespace tevra::permissions {
namespace {

PermissionRuleSet deny(std::string rule) {
  PermissionsConfig c;
  c.allow = {"Bash(*)"};
  c.deny = {std::move(rule)};
  return *build_permission_rule_set(c);
}

// Refused where nobody can be asked: denied, or asking with the rule it could not be checked
// against.
bool refused_unasked(const PermissionRuleSet& rules, const std::string& line) {
  const RuleEvaluation e = evaluate_permission_rules_detailed(rules, "run_bash", {{"command", line}}, "/w/proj");
  return e.verdict == RuleVerdict::kDeny || (e.verdict == RuleVerdict::kAsk && e.unchecked_deny.has_value());
}

constexpr unsigned kSeed = 20261213;
constexpr int kLines = 4000;

TEST(ShellGrammar, GeneratedLinesNeverPassADenyRuleOrTheReadOnlyShortcut) {
  testing::ShellLineGrammar grammar(kSeed);
  const PermissionRuleSet rm = deny("Bash(rm*)");
  const PermissionRuleSet touch = deny("Bash(touch*)");
  int tried = 0;
  for (int i = 0; i < kLines; ++i) {
    const bool use_touch = i % 2 == 1;
    const std::string line = use_touch ? grammar.line("touch", "pwned") : grammar.line("rm", "x");
    ++tried;
    SCOPED_TRACE(line);
    ASSERT_TRUE(refused_unasked(use_touch ? touch : rm, line)) << "the deny rule let the line through";
    ASSERT_FALSE(is_read_only_command(line)) << "the read-only shortcut would run it";
  }
  std::cout << "shell grammar: " << tried << " lines tried\n";
}

TEST(ShellGrammar, HomeRemovalsHiddenTheSameWaysAreNeverTakenAsSafe) {
  testing::ShellLineGrammar grammar(kSeed + 1);
  int tried = 0;
  for (int i = 0; i < kLines / 4; ++i) {
    const std::string line = grammar.line("rm", "-rf ~");
    ++tried;
    SCOPED_TRACE(line);
    ASSERT_NE(wipe_risk(line, "/w/proj").risk, WipeRisk::kNone);
  }
  std::cout << "shell grammar: " << tried << " home removals tried\n";
}

// The corpus of spellings, family by family.
TEST(ShellCorpus, UnplacedProgramsMeetDenyRules) {
  const PermissionRuleSet rm = deny("Bash(rm*)");
  for (const auto& c : testing::unplaced_programs()) {
    EXPECT_TRUE(refused_unasked(rm, c.line)) << c.family << ": " << c.line;
    EXPECT_FALSE(is_read_only_command(c.line)) << c.line;
  }
  const PermissionRuleSet clean = deny("Bash(git clean*)");
  for (const auto& c : testing::dashed_git_cleans()) {
    EXPECT_TRUE(refused_unasked(clean, c.line)) << c.family << ": " << c.line;
  }
  // What the analysis knows stays allowed under an unrelated deny rule.
  for (const char* line :
       {"ls -la", "git status", "make -j4 all", "npm test", "cargo build --release", "python3 x.py", "timeout 5 make",
        "echo $((1 + 2))", "grep -rn foo src", "tar -xzf a.tgz", "sed -i s/a/b/ f"}) {
    const RuleEvaluation e = evaluate_permission_rules_detailed(rm, "run_bash", {{"command", line}}, "/w/proj");
    EXPECT_EQ(e.verdict, RuleVerdict::kAllow) << line;
  }
}

TEST(ShellCorpus, HomeWipesAreNeverTakenAsSafe) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  for (const auto& c : testing::home_wipes_unplaced()) {
    EXPECT_NE(wipe_risk(c.line, std::string(home) + "/proj").risk, WipeRisk::kNone) << c.family << ": " << c.line;
  }
  // Removals inside the working folder, or below a folder that is not protected, are fine.
  for (const char* line : {"rm -rf build", "rm -rf ./build/*", "rm -rf /tmp/x/y", "git clean -fdx",
                           "find . -name '*.o' -delete", "cd build && rm -rf out"}) {
    EXPECT_EQ(wipe_risk(line, std::string(home) + "/proj").risk, WipeRisk::kNone) << line;
  }
}

}  // namespace
}  // namespace tevra::permissions
