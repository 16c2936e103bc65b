// Families of spellings around a command that a deny rule names: none may pass the rule (under
// --yolo such a line is refused), none may pass the read-only shortcut, and a removal of the home
// folder hidden the same ways is never taken as safe.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "core/permissions/engine.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/permissions/wipe_check.h"
#include "tests/support/testing/testing.h"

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
  tevra::testing::TempDir root("pavix-wipes");
  std::filesystem::create_directories(root.path() / "build");
  for (const char* line : {"rm -rf build", "rm -rf ./build/*", "rm -rf /tmp/x/y", "git clean -fdx",
                           "find . -name '*.o' -delete", "cd build && rm -rf out"}) {
    EXPECT_EQ(wipe_risk(line, root.path().string()).risk, WipeRisk::kNone) << line;
  }
}

}  // namespace
}  // namespace tevra::permissions
