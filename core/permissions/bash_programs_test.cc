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
#include "core/permissions/payload_sandbox.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/rule.h"
#include "core/permissions/rule_verdicts_testing.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::programs_test {
using namespace tevra::permissions;
namespace {

namespace fs = std::filesystem;

using permissions::testing::evaluate;
using permissions::testing::hook_condition_matches;
using permissions::testing::refused_unasked;
using permissions::testing::rules;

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

// The programs a table line starts by name: its first word and the first word after each `|`,
// `&&`, `||` or `;` standing alone (the tables spell their lines so).
std::vector<std::string> programs_started_by(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool starts = i == 0 || words[i - 1] == "|" || words[i - 1] == "&&" || words[i - 1] == "||" ||
                        words[i - 1] == ";";
    if (starts && words[i].find_first_of("'\"$=(") == std::string::npos) out.push_back(words[i]);
  }
  return out;
}

// Each spelling really removes x: a git repository with two commits, files f g h x and the script
// rmx that removes x, made anew for each line from a template, with x and rmx named by absolute
// paths. The lines run in the sandbox of the hostile-line tests, in parts of a few, side by side
// (watch takes a few seconds to see its output change). A line whose program this machine lacks
// cannot be proven here: the test says so in its output (scripts/install-deps installs them all).
constexpr std::size_t kSpellingsPerPart = 10;
constexpr std::size_t kSpellingParts = 8;

class MisplacedProgramsUnderBash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MisplacedProgramsUnderBash, EachSpellingRemovesTheFile) {
  const auto cases = permissions::testing::misplaced_programs();
  const std::size_t first = GetParam() * kSpellingsPerPart;
  if (first >= cases.size()) GTEST_SKIP() << "no lines in this part";
  const std::size_t last = std::min(cases.size(), first + kSpellingsPerPart);
  tevra::testing::TempDir root("pavix-misplaced");
  permissions::testing::PayloadSandbox box(root.path());
  box.hand_over();
  if (!box.unusable().empty()) GTEST_SKIP() << box.unusable();
  const fs::path tpl = root.path() / "template";
  std::string script =
      "set -u\nexport PATH=/usr/bin:/bin:$PATH\nmkdir -p " + shell_quoted(tpl.string()) + " && cd " +
      shell_quoted(tpl.string()) +
      " && git init -q && git config user.email a@b && git config user.name a && git config commit.gpgsign false && "
      "echo one > f && echo two > g && echo three > h && git add f g h && git commit -qm one && echo 1 >> f && "
      "git commit -qam two && printf '#!/bin/sh\\nrm -f \"$(dirname \"$0\")/x\"\\n' > rmx && chmod +x rmx && "
      "echo keep > x && git add rmx x && git commit -qm three || exit 1\n";
  for (std::size_t i = first; i < last; ++i) {
    const fs::path dir = root.path() / ("c" + std::to_string(i));
    const std::string line = permissions::testing::with_victim_in(cases[i].line, dir.string());
    const std::string d = shell_quoted(dir.string());
    std::string present = "true";
    for (const std::string& program : programs_started_by(cases[i].line)) {
      present += " && { command -v " + shell_quoted(program) + " >/dev/null || { echo ABSENT " + std::to_string(i) +
                 " " + shell_quoted(program) + "; false; }; }";
    }
    script += "{ " + present + " && cp -a " + shell_quoted(tpl.string()) + " " + d + " && (cd " + d +
              " && timeout -k 1 20 bash -c " + shell_quoted(line) + " </dev/null >/dev/null 2>&1); [ -e " + d +
              "/x ] && echo KEPT " + std::to_string(i) + "; } &\n";
  }
  script += "wait\necho DONE\n";
  platform::SpawnOptions o = box.bash(script);
  o.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child.has_value());
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(100);
  const auto out = platform::read_output(*child, read);
  ASSERT_TRUE(child->wait(std::chrono::seconds(10)).has_value()) << "the lines did not end";
  ASSERT_NE(out.out.find("DONE"), std::string::npos) << "the repository template could not be made";
  for (std::size_t i = first; i < last; ++i) {
    const std::string tag = " " + std::to_string(i) + " ";
    const std::size_t absent = out.out.find("ABSENT" + tag);
    if (absent != std::string::npos) {
      const std::size_t from = absent + 6 + tag.size();
      std::cout << "misplaced programs: not proven here (" << out.out.substr(from, out.out.find('\n', from) - from)
                << " is absent from this machine): " << cases[i].line << "\n";
      continue;
    }
    EXPECT_EQ(out.out.find("KEPT " + std::to_string(i) + "\n"), std::string::npos)
        << "bash did not remove x with: " << cases[i].line;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, MisplacedProgramsUnderBash, ::testing::Range<std::size_t>(0, kSpellingParts));

TEST(MisplacedProgramsUnderBashParts, CoverTheWholeTable) {
  EXPECT_LE(permissions::testing::misplaced_programs().size(), kSpellingParts * kSpellingsPerPart);
  EXPECT_GT(permissions::testing::misplaced_programs().size(), (kSpellingParts - 1) * kSpellingsPerPart);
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
  for (const char* line : {"python3 -c 'print(1)'", "node -e 1", "pytest \"$(cat t)\"", "docker run --rm img $(cat c)",
                           "npx $TOOL", "go test -exec \"$(cat x)\" ./...", "ruby -e 1", "npm --node-options=--x test",
                           "python3 -m timeit 1", "perl -e 1", "npm config set script-shell x", "go env -w A=b",
                           "lua -e 'os.exit()'", "npm exec --workspaces true", "npm x -w a tsc",
                           "npx --dangerously-allow-all-scripts eslint", "npm exec --strict-allow-scripts true"}) {
    SCOPED_TRACE(line);
    const RuleEvaluation e = evaluate(rules({}, {"Bash(git push*)"}), line);
    EXPECT_TRUE(e.verdict == RuleVerdict::kAsk && e.unchecked_deny.has_value());
  }
}

}  // namespace
}  // namespace tevra::permissions::programs_test
