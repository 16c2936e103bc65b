// End to end: a command run through a builtin (jobs -x, a mapfile callback, a trap), the @P
// transformation or a variable bash evaluates meets the user's rules on it in all three ways
// they are judged: refused by a deny rule under --yolo, asked under an allow rule with an ask
// rule, blocked by a hook's condition. The real pavix runs headless against a scripted model
// that asks for one shell command per run; the file the command would remove must survive.
// Everyday lines that loop, read and set variables still run under an unrelated rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "core/permissions/shell_evasion_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
// Named apart from the other shell probes, which may share a compilation batch with this file.
namespace builtin_probes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using probe::ProbeOutcome;

const std::vector<std::string> kDefault{};
const std::vector<std::string> kYolo{"--yolo"};

// One of the ways a rule is judged.
struct Path {
  std::string name;
  json settings;
  std::vector<std::string> mode;
};

class ShellBuiltins : public probe::ProbeFixture {
 protected:
  ProbeOutcome run_command(const std::string& command, const std::vector<std::string>& mode) {
    return probe::run_probe(server_, {next_prompt(), "run_bash", {{"command", command}}, mode, work_, home_, {}});
  }

  // The three ways a rule on rm is judged.
  static std::vector<Path> rm_paths() {
    return {
        {"--yolo with a deny rule", {{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}}, kYolo},
        {"an ask rule under allow Bash(*)",
         {{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(rm*)"}}}}},
         kDefault},
        {"a hook condition",
         {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}},
         kDefault},
    };
  }
};

// Refused without running: by the rule, or because the line could not be checked against it.
bool refused(const ProbeOutcome& o) {
  return !o.asked && (o.tool_result.starts_with("denied by rule: ") ||
                      o.tool_result.starts_with("permission denied: the command could not be checked against "));
}
bool blocked_by_hook(const ProbeOutcome& o) {
  return o.tool_result.starts_with("blocked by hook: stopped by the probe hook");
}

constexpr std::size_t kCasesPerPart = 6;

class BuiltinEvasions : public ShellBuiltins, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BuiltinEvasions, MeetTheRulesInAllThreeWays) {
  const auto all = permissions::testing::builtin_evasions();
  const std::size_t first = GetParam() * kCasesPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no cases in this part";
  const std::size_t last = std::min(all.size(), first + kCasesPerPart);
  std::vector<std::string> lines;
  for (std::size_t i = first; i < last; ++i) lines.push_back(all[i].line);
  for (const Path& path : rm_paths()) {
    write_settings(path.settings);
    // Refused by the deny rule or blocked by the hook, the lines share a run; each that asks
    // ends its run.
    const bool asks = path.mode != kYolo && !path.settings.contains("hooks");
    const std::vector<ProbeOutcome> outcomes = run_commands(
        lines, path.mode, !asks, {}, [&](std::size_t) { testing::write_file(work_ / "x", "keep\n"); },
        [&](std::size_t) { return fs::exists(work_ / "x") ? std::string() : std::string("rm ran"); });
    for (std::size_t i = first; i < last; ++i) {
      const auto& c = all[i];
      SCOPED_TRACE(path.name + ": " + c.family + ": " + c.line);
      const ProbeOutcome& o = outcomes[i - first];
      EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.tool_result << "\n" << o.err;
      if (path.mode == kYolo) {
        EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
      } else if (path.settings.contains("hooks")) {
        EXPECT_TRUE(blocked_by_hook(o)) << o.tool_result << "\n" << o.err;
      } else {
        EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      }
    }
  }
  // The rules are live: without them the first case removes the file.
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  testing::write_file(work_ / "x", "keep\n");
  const ProbeOutcome o = run_command(all[first].line, kDefault);
  EXPECT_FALSE(fs::exists(work_ / "x")) << o.tool_result << "\n" << o.err;
}

constexpr std::size_t kParts = 7;
INSTANTIATE_TEST_SUITE_P(Parts, BuiltinEvasions, ::testing::Range<std::size_t>(0, kParts));

TEST(BuiltinEvasionsParts, CoverTheWholeTable) {
  EXPECT_LE(permissions::testing::builtin_evasions().size(), kParts * kCasesPerPart);
  EXPECT_GT(permissions::testing::builtin_evasions().size(), (kParts - 1) * kCasesPerPart);
}

// Lines that loop, read, export and set variables run under --yolo with a deny rule they have
// nothing to do with, and a hook condition on that rule's command does not stop them.
TEST_F(ShellBuiltins, EverydayLinesRunUnderAnUnrelatedRule) {
  testing::write_file(work_ / "a.c", "int a;\n");
  testing::write_file(work_ / "b.c", "int b;\n");
  testing::write_file(work_ / "list.txt", "one\ntwo\n");
  testing::write_file(work_ / "Makefile", "all:\n\t@echo made $(X)\n");
  fs::create_directories(work_ / "build");
  struct Line {
    std::string command;
    std::string shows;  // in the command's output
  };
  const std::vector<Line> lines{
      {"for f in *.c; do echo \"$f\"; done", "b.c"},
      {"while read -r line; do echo \"$line\"; done < list.txt", "two"},
      {"while IFS= read -r line; do printf '%s\\n' \"$line\"; done < list.txt", "two"},
      {"export NODE_ENV=production && echo \"$NODE_ENV\"", "production"},
      {"X=1 make", "made 1"},
      {"cd build && ls ..", "list.txt"},
      {"read -r -p \"ok? \" ans; echo \"[$ans]\"", "[]"},
      {"files=(*.c); echo \"${#files[@]} files\"", "2 files"},
      {"set -euo pipefail; n=$(wc -l < list.txt); echo \"lines $n\"", "lines 2"},
      {"mapfile -t l < list.txt; echo \"${l[1]}\"", "two"},
      {"f() { echo \"hi $1\"; }; f there", "hi there"},
      {"trap 'echo bye' EXIT; echo hi", "bye"},
      {"for f in *.c; do case $f in a.*) echo first;; *) echo \"other $f\";; esac; done", "other b.c"},
      {"echo \"$(case $PWD in /*|~*) echo absolute;; esac)\"", "absolute"},
  };
  const std::vector<std::pair<std::string, json>> setups{
      {"--yolo with a deny rule", {{"permissions", {{"deny", {"Bash(git push*)"}}}}}},
      {"a hook condition", {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(git push*)")}}},
  };
  std::vector<std::string> commands;
  for (const Line& l : lines) commands.push_back(l.command);
  for (const auto& [what, settings] : setups) {
    write_settings(settings);
    // Run through under a rule that does not concern them, they share a run.
    const std::vector<ProbeOutcome> outcomes = run_commands(commands, what.starts_with("--yolo") ? kYolo : kDefault,
                                                            true, {}, nullptr, nullptr);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      SCOPED_TRACE(what + ": " + l.command);
      const ProbeOutcome& o = outcomes[i];
      EXPECT_FALSE(o.asked) << o.err;
      EXPECT_NE(o.tool_result.find(l.shows), std::string::npos) << o.tool_result << "\n" << o.err;
    }
  }
}

}  // namespace
}  // namespace builtin_probes
}  // namespace tevra::cli
