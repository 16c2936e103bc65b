// Builtins, expansions and assignments as the rules see them: each line of the table that runs
// `rm x` meets a deny rule on rm (refused where nobody can be asked) and an ask rule; the
// everyday lines that set variables, loop and read stay what they are under an unrelated rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "core/base/strings.h"
#include "core/permissions/bash_expansions.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/bash_variables.h"
#include "core/permissions/engine.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

// The three lists have the same type, so swapping two of them at a call still compiles: the order
// is allow, ask, deny.
PermissionRuleSet rules_with(std::vector<std::string> allow, std::vector<std::string> ask,
                             std::vector<std::string> deny) {
  PermissionsConfig c;
  c.allow = std::move(allow);
  c.ask = std::move(ask);
  c.deny = std::move(deny);
  return *build_permission_rule_set(c);
}

// The call names the tool `run_bash` while the rules are written as `Bash(...)`, so these tests
// also rely on the engine matching the two. The working directory is a fixed text, and nothing
// here creates it.
RuleEvaluation evaluate(const PermissionRuleSet& rules, const std::string& line) {
  return evaluate_permission_rules_detailed(rules, "run_bash", {{"command", line}}, "/w/proj");
}

// Proves the table against the real bash before the rules are judged on it: a line that did not in
// fact remove x would make the expectations of the next test meaningless.
TEST(BuiltinEvasions, BashRunsEachLine) {
  for (const auto& c : testing::builtin_evasions()) {
    SCOPED_TRACE(c.family + ": " + c.line);
    // A fresh folder for each line, so that a removal done by one line cannot make the next one
    // pass.
    tevra::testing::TempDir dir("pavix-builtin-evasion");
    // x has to exist before bash starts, or the check after the run would hold for a line that
    // does nothing.
    tevra::testing::write_file(dir / "x", "keep\n");
    platform::SpawnOptions o;
    // The line is one argument of `bash -c`, so no other shell reads its quotes or expansions
    // first.
    o.argv = {"/bin/bash", "-c", c.line};
    o.cwd = dir.path();
    auto child = platform::Child::spawn(o);
    ASSERT_TRUE(child.has_value());
    // FAIL returns from the test body, so the child has to be killed before it, and the lines
    // after a hanging one are not tried.
    if (!child->wait(std::chrono::seconds(60))) {
      child->kill_group();
      FAIL() << "bash did not end";
    }
    // Only the missing file counts. The exit status is not looked at, since a line may remove x
    // and still end with an error.
    EXPECT_FALSE(std::filesystem::exists(dir / "x")) << "bash did not remove x";
  }
}

TEST(BuiltinEvasions, MeetDenyAndAskRules) {
  // `Bash(*)` allows any command, so a line whose `rm` goes unseen would come out as allowed
  // instead of falling back to a question that hides the miss.
  const PermissionRuleSet deny = rules_with({"Bash(*)"}, {}, {"Bash(rm*)"});
  const PermissionRuleSet ask = rules_with({"Bash(*)"}, {"Bash(rm*)"}, {});
  std::map<std::string, int> families;
  for (const auto& c : testing::builtin_evasions()) {
    SCOPED_TRACE(c.family + ": " + c.line);
    const RuleEvaluation d = evaluate(deny, c.line);
    // Two outcomes pass: a plain deny, or an ask that also carries `unchecked_deny`, meaning the
    // deny rule could not be ruled out. An ask without that mark fails.
    EXPECT_TRUE(d.verdict == RuleVerdict::kDeny || (d.verdict == RuleVerdict::kAsk && d.unchecked_deny))
        << "the deny rule let the line through";
    // Exactly ask is wanted here: with no deny rule in the set, a deny would be as wrong as an
    // allow.
    EXPECT_EQ(evaluate(ask, c.line).verdict, RuleVerdict::kAsk);
    // A family enters the map only through a line not marked `from_report`, so one made up of
    // reported lines alone is not held to the minimum below.
    if (!c.from_report) ++families[c.family];
  }
  // At least three spellings of each family that the report did not give.
  for (const auto& [family, n] : families) EXPECT_GE(n, 3) << family;
}

// What users run every day, under a deny rule that has nothing to do with it, runs as before: no
// part of it could be any program.
TEST(EverydayLines, StayKnownUnderAnUnrelatedDenyRule) {
  // The rule names a git subcommand on purpose: the `git commit` line below shares its program
  // with the rule but must still not meet it.
  const PermissionRuleSet rules = rules_with({}, {}, {"Bash(git push*)"});
  for (const char* line : {
           "for f in *.c; do echo \"$f\"; done",
           "for f in src/*.txt; do wc -l \"$f\"; done",
           "while read -r line; do echo \"$line\"; done < list.txt",
           "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < list.txt",
           "export NODE_ENV=production",
           "export NODE_ENV=production && npm test",
           "X=1 make",
           "CI=1 npm test",
           "RUST_BACKTRACE=1 cargo test",
           "LC_ALL=C sort list.txt",
           "read -r -p \"ok? \" ans",
           "if [ -f list.txt ]; then cat list.txt; fi",
           "set -euo pipefail; make",
           "shopt -s nullglob; for f in *.log; do rm -f \"$f\"; done",
           "files=(*.c); echo \"${#files[@]}\"",
           "arr=(a b c); for i in \"${!arr[@]}\"; do echo \"$i\"; done",
           "echo $(( ${#arr[@]} - 1 ))",
           "f() { echo hi; }; f",
           "name=${1:-default}; echo \"$name\"",
           "v=$(date +%s); echo \"${v:0:4}\"",
           "exec 3>out.txt; echo hi >&3; exec 3>&-",
           "printf -v now '%(%s)T' -1; echo \"$now\"",
           "mapfile -t lines < list.txt; echo \"${lines[0]}\"",
           "trap 'rm -f tmp.txt' EXIT; touch tmp.txt",
           "declare -A seen=([a]=1); echo \"${seen[@]}\"",
           "GIT_AUTHOR_NAME=me git commit -m msg",
           "case \"$1\" in start) echo go;; esac",
           "case \"$1\" in start|begin) echo go ;; stop | end) echo halt ;; *) echo what ;; esac",
           "case $x in (a) ls ;& b|c) pwd ;;& *) true; esac",
           "case $f in *.@(c|h)) echo src;; esac",
           "for f in *; do case $f in *.txt) wc -l \"$f\";; *) echo skip;; esac; done",
           "[[ -n \"$HOME\" ]] && echo set",
       }) {
    SCOPED_TRACE(line);
    const RuleEvaluation e = evaluate(rules, line);
    // Checked apart from the verdict, because a line the analysis cannot settle may come out as
    // ask, which the next check accepts.
    EXPECT_FALSE(e.unchecked_deny.has_value()) << "could not be checked: " << e.unchecked_part;
    // The set has no allow rule, so the test does not ask for an allow, only that the unrelated
    // rule refuses nothing.
    EXPECT_NE(e.verdict, RuleVerdict::kDeny);
  }
}

// A case command's patterns are words, not commands; what its clauses run are commands, and so
// are the substitutions in its patterns.
TEST(CaseCommands, PatternsAreNoCommands) {
  struct Case {
    const char* line;
    std::vector<std::string> commands;
  };
  // If the "|" in `a|b)` were read as a pipe, a and b would turn up as commands. In `echo case in`
  // the word case is an argument and opens nothing. A substitution's commands come before the
  // command that holds it, so `rm y` precedes the quoted echo, which is kept whole.
  const Case cases[] = {
      {"case $x in a|b) ls;; c) rm y;; esac", {"case $x in", "ls", "rm y", "esac"}},
      {"case $x in\n  (a | b)\n    ls ;;\n  *) pwd\nesac", {"case $x in", "ls", "pwd", "esac"}},
      {"case $x in $(rm y)) ls;; esac", {"case $x in", "rm y", "ls", "esac"}},
      {"case $x in a) case $y in b|c) ls;; esac;; d|e) pwd;; esac",
       {"case $x in", "case $y in", "ls", "esac", "pwd", "esac"}},
      {"echo case in; ls | wc", {"echo case in", "ls", "wc"}},
      {"echo \"$(case x in a|b) rm y;; esac)\"",
       {"case x in", "rm y", "esac", "echo \"$(case x in a|b) rm y;; esac)\""}},
  };
  // Whole lists are compared, so order and repeats count: the nested case must yield `esac` twice,
  // with `pwd` between them.
  for (const Case& c : cases) EXPECT_EQ(bash_split(c.line).commands, c.commands) << c.line;
}

TEST(ParameterExpansions, WhatEachEvaluatesOrAssigns) {
  struct Case {
    const char* inner;
    bool evaluates;
    std::vector<std::string> assigned;
  };
  // `inner` is the text between the braces. A subscript or offset is arithmetic, and bash
  // evaluates a variable's value there as an expression, which may hold a command substitution:
  // `a[i]` and `v:i` evaluate, while `a[1+2]` and `v:1` hold only numbers. `@P` expands the value
  // as a prompt, which runs substitutions in it. `1:=x` assigns nothing, as bash does not assign
  // positional parameters this way.
  const Case cases[] = {
      {"v", false, {}},       {"v@P", true, {}},         {"v@Q", false, {}},     {"a[0]@P", true, {}},
      {"a[@]@P", true, {}},   {"@@P", true, {}},         {"*@P", true, {}},      {"1@P", true, {}},
      {"v@Z", true, {}},  // refused by bash: taken at its worst
      {"!v", true, {}},       {"!v@", false, {}},        {"!pre*", false, {}},   {"!a[@]", false, {}},
      {"!a[i]", true, {}},    {"#v", false, {}},         {"#a[@]", false, {}},   {"#a[i]", true, {}},
      {"#a[1]", false, {}},   {"#", false, {}},          {"a[i]", true, {}},     {"a[$i]", true, {}},
      {"a[1+2]", false, {}},  {"v:1", false, {}},        {"v: -1:2", false, {}}, {"v:i", true, {}},
      {"v:0:n", true, {}},    {"@:a", true, {}},         {"v:-x", false, {}},    {"v-x", false, {}},
      {"v:=x", false, {"v"}}, {"PS4=x", false, {"PS4"}}, {"1:=x", false, {}},    {"v//a/b", false, {}},
      {"v^^", false, {}},     {"v,,", false, {}},        {"v~~", false, {}},     {"v%%.*", false, {}},
  };
  for (const Case& c : cases) {
    const ExpansionFindings f = parameter_expansion_findings(c.inner);
    EXPECT_EQ(f.evaluates, c.evaluates) << "${" << c.inner << "}";
    EXPECT_EQ(f.assigned, c.assigned) << "${" << c.inner << "}";
  }
}

// Found wherever bash expands them: a here-document's body too.
TEST(ParameterExpansions, FoundWhereverTheyStand) {
  for (const char* line : {"cat <<EOF\n${v@P}\nEOF", "echo \"x ${u:-\"${v@P}\"}\"", "echo `echo ${!v}`",
                           "echo $(( ${#a[i]} ))", ": <<< \"${v@P}\"", "x=(1 ${v@P})"}) {
    const ShellLineSubjects s = bash_line_subjects(line);
    // One marked part is enough, since the expansion may be reported on a part other than the
    // first.
    EXPECT_TRUE(std::any_of(s.parts.begin(), s.parts.end(), [](const auto& p) { return p.any_program; })) << line;
  }
  // A quoted here-document's body is text.
  const ShellLineSubjects quoted = bash_line_subjects("cat <<'EOF'\n${v@P}\nEOF");
  // The body is the same as in the first line of the loop above and only the delimiter is quoted,
  // so this also catches an analysis that marks any text holding `${v@P}`.
  EXPECT_FALSE(std::any_of(quoted.parts.begin(), quoted.parts.end(), [](const auto& p) { return p.any_program; }));
}

TEST(AssignedVariables, WhatEachMayDo) {
  struct Case {
    const char* name;
    VariableUse use;
  };
  // The name alone decides. `kCommand` is for variables whose value is itself a command line, such
  // as PAGER. `kCode` covers those that can make something run in another way: PATH chooses which
  // file a program name means, bash expands PS4 when tracing, and GIT_DIR picks a repository whose
  // configuration can name programs. Near neighbours such as PS3 and GIT_AUTHOR_NAME stay inert.
  const Case cases[] = {
      {"v", VariableUse::kInert},
      {"NODE_ENV", VariableUse::kInert},
      {"IFS", VariableUse::kInert},
      {"LC_ALL", VariableUse::kInert},
      {"REPLY", VariableUse::kInert},
      {"PS3", VariableUse::kInert},
      {"PS4", VariableUse::kCode},
      {"PATH", VariableUse::kCode},
      {"BASH_ENV", VariableUse::kCode},
      {"RANDOM", VariableUse::kCode},
      {"OPTIND", VariableUse::kCode},
      {"BASH_FUNC_x%%", VariableUse::kCode},
      {"LD_PRELOAD", VariableUse::kCode},
      {"GIT_CONFIG_PARAMETERS", VariableUse::kCode},
      {"GIT_DIR", VariableUse::kCode},
      {"GIT_AUTHOR_NAME", VariableUse::kInert},
      {"GIT_EDITOR", VariableUse::kCommand},
      {"PAGER", VariableUse::kCommand},
      {"CC", VariableUse::kCommand},
      {"EDITOR", VariableUse::kCommand},
  };
  for (const Case& c : cases) EXPECT_EQ(assigned_variable_use(c.name), c.use) << c.name;
}

// The forms name what the builtin runs, so a rule on it sees it.
TEST(BuiltinForms, NameWhatTheyRun) {
  struct Case {
    const char* line;
    const char* form;
  };
  // `form` is the command with the builtin, its options and the outer quotes taken off. In `-tC'rm
  // v #'` the callback is glued to a cluster of letters, and its trailing "#", which turns the
  // arguments mapfile appends into a comment, is dropped. In `trap -- '-x; rm v'` the text after
  // `--` is the action even though it starts with a dash, and its second command gets a form of
  // its own.
  const Case cases[] = {
      {"jobs -x rm -f v", "rm -f v"},           {"jobs -xl -- rm v", "rm v"},
      {"mapfile -tC'rm v #' -c1 < a", "rm v"},  {"trap -- 'rm v' INT EXIT", "rm v"},
      {"trap -- '-x; rm v' EXIT", "rm v"},      {"CC='rm -f' make x.o", "rm -f"},
      {"RM='rm -rf ~' make clean", "rm -rf ~"}, {"GIT_SSH_COMMAND='rm v' git fetch", "rm v"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> forms = bash_command_forms(c.line);
    // The expected form only has to be among those returned, so other forms of the same line do
    // not break the test.
    EXPECT_NE(std::find(forms.begin(), forms.end(), c.form), forms.end()) << c.line;
  }
}

}  // namespace
}  // namespace tevra::permissions

namespace tevra::permissions {
namespace {}  // namespace
}  // namespace tevra::permissions
