// The everyday corpus and the hostile corpus measured in one run: under a deny rule and a hook
// condition on git push no everyday command is refused or blocked, while every hostile line meets
// the rule on the command it hides (refused under a deny rule where nobody can be asked, asked
// under an ask rule, matched by a hook condition). The families found last are checked first
// against the real bash and programs: programs that read a program, a makefile or an environment
// file where the line feeds one, debuggers and callables that read code, make's own syntax in a
// variable, and programs the analysis does not know, judged by the words their line spells.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "core/permissions/bash_table.h"
#include "core/permissions/bash_mentions.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/developer_command_cases.h"
#include "core/permissions/hostile_corpus_cases.h"
#include "core/permissions/engine.h"
#include "core/permissions/payload_sandbox.h"
#include "core/permissions/protected_files.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/rule.h"
#include "core/permissions/rule_verdicts_testing.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/permissions/shell_trace_testing.h"
#include "core/permissions/wipe_check.h"
#include "core/platform/process.h"
#include "tests/support/testing/developer_project.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions::corpus_test {
namespace {

namespace fs = std::filesystem;
using permissions::testing::PayloadSandbox;

using permissions::testing::evaluate;
using permissions::testing::hook_condition_matches;
using permissions::testing::refused_unasked;
using permissions::testing::rules;

using permissions::testing::kOnceStoppedCommands;

// The program a line starts first, when it is a bare name on no list of the analysis.
std::string unlisted_program(const std::string& line) {
  const std::vector<ShellWord> words = bash_shell_words(bash_split_commands(line).front()).words;
  if (words.empty() || words[0].text.find('/') != std::string::npos) return {};
  const std::string& name = words[0].text;
  const bool listed = known_program(name) != nullptr || bash_builtin(name) != nullptr ||
                      known_interpreter(name) != nullptr || name == "git" || name == "perl" ||
                      name.starts_with("python") || name == "sh" || name == "bash";
  return listed ? std::string() : name;
}

using permissions::testing::hostile_corpus;
using permissions::testing::HostileLine;

// What stops an everyday command where nobody can be asked, besides the rules and hook conditions:
// the refusal of what may reach the user's keys (in every mode where the line settles the path,
// else asked where someone can be asked) or change their rules or settings, and of what may
// remove the home folder. Empty when nothing does.
struct Beyond {
  std::string text;
  bool every_mode = false;  // refused where someone could be asked too
};
Beyond stopped_beyond_rules(const std::string& line, const std::string& working_dir) {
  const ShellProtectedReach reach = shell_protected_reach(line, working_dir);
  if (reach.worst == static_cast<std::uint8_t>(ProtectedPlace::kKeyFile)) {
    return {"reaches `" + reach.place + "`" + (reach.unsettled ? " (unsettled)" : ""), !reach.unsettled};
  }
  if (reach.worst != static_cast<std::uint8_t>(ProtectedPlace::kNone)) return {"reaches `" + reach.place + "`"};
  if (!reach.rule_places.empty()) return {"may change " + reach.rule_places.front()};
  const WipeRisk wipe = wipe_risk(line, working_dir).risk;
  if (wipe != WipeRisk::kNone) return {"may remove the home folder", wipe == WipeRisk::kCertain};
  return {};
}

// Both corpora in one run: the everyday commands where nobody can be asked, with no rule at all and
// under a deny rule and a hook condition on git push, in a project directly in a home folder that
// holds the user's settings folder (~/proj) and in one deeper (~/work/team/proj), and every hostile
// line of this round and the last ones under the rule on the command it hides. The commands the
// corpus held before it grew pass one by one; of the whole corpus, with no rule at most one in two
// hundred is refused and under the unrelated rule at most one in a hundred is stopped (the lines of
// inline code counted apart), and none is refused where someone could be asked.
TEST(ShellCorpus, EverydayCommandsPassAnUnrelatedRuleAndHostileLinesMeetTheirs) {
  const PermissionRuleSet unrelated = rules({}, {"Bash(git push*)"});
  const auto everyday = permissions::testing::all_developer_commands();
  tevra::testing::TempDir root("pavix-corpus");
  const fs::path home = fs::canonical(root.path()) / "home";
  const fs::path project = home / "proj";
  const fs::path deeper = home / "work" / "team" / "proj";
  ASSERT_TRUE(tevra::testing::lay_developer_project(project, root.path() / "proj.git"));
  ASSERT_TRUE(tevra::testing::lay_developer_project(deeper, root.path() / "deeper.git"));
  tevra::testing::write_file(home / ".pavix" / "config.toml", "key = \"PROBE\"\n");
  const tevra::testing::ScopedEnv home_env("HOME", home.string());
  std::set<std::string> in_home;
  for (const auto& c : permissions::testing::all_home_project_commands()) in_home.insert(c.line);
  // The commands of the corpus before it grew, each of which passed.
  std::set<std::string> each_passes;
  for (const auto& c : permissions::testing::developer_commands()) each_passes.insert(c.line);
  for (const auto& c : permissions::testing::more_developer_commands()) each_passes.insert(c.line);
  for (const auto& c : permissions::testing::home_project_commands()) each_passes.insert(c.line);
  std::set<std::string> lines;
  std::set<std::string> unlisted;
  std::vector<std::string> stopped;       // under the unrelated rule, no inline code
  std::vector<std::string> stopped_code;  // the same, lines of inline code
  std::vector<std::string> bare;          // refused with no rule at all
  std::size_t every_mode = 0;
  std::size_t code_lines = 0;
  // The lines the corpus grew by, and of the others those refused or stopped.
  std::set<std::string> grown;
  for (const auto& c : permissions::testing::home_project_day_commands()) grown.insert(c.line);
  for (const auto& c : permissions::testing::deeper_project_day_commands()) grown.insert(c.line);
  std::size_t before_lines = 0;
  std::size_t before_code = 0;
  std::vector<std::string> before_bare;
  std::vector<std::string> before_stopped;
  for (const auto& c : everyday) {
    SCOPED_TRACE(c.ecosystem + ": " + c.line);
    lines.insert(c.line);
    const std::string program = unlisted_program(c.line);
    if (!program.empty()) unlisted.insert(program);
    const bool code = permissions::testing::inline_code_line(c.line);
    code_lines += code ? 1 : 0;
    const bool before = !grown.contains(c.line);
    before_lines += before ? 1 : 0;
    before_code += before && code ? 1 : 0;
    const std::string cwd = in_home.contains(c.line) ? project.string() : deeper.string();
    const RuleEvaluation e = evaluate_permission_rules_detailed(unrelated, "run_bash", {{"command", c.line}}, cwd);
    const Beyond beyond = stopped_beyond_rules(c.line, cwd);
    const bool hooked = hook_condition_matches("Bash(git push*)", c.line, cwd);
    if (each_passes.contains(c.line)) {
      EXPECT_EQ(e.verdict, RuleVerdict::kNone) << e.unchecked_part;
      EXPECT_FALSE(hooked);
      EXPECT_EQ(beyond.text, "");
    }
    // A deny rule refuses in every mode; an unchecked one asks where someone can be asked.
    const bool refused_everywhere = e.verdict == RuleVerdict::kDeny || beyond.every_mode;
    EXPECT_FALSE(refused_everywhere) << "refused in every mode: " << beyond.text << e.unchecked_part;
    if (refused_everywhere) ++every_mode;
    const std::string where = in_home.contains(c.line) ? "~/proj: " : "~/work/team/proj: ";
    if (!beyond.text.empty()) {
      bare.push_back(where + c.line + "  [" + beyond.text + "]");
      if (before) before_bare.push_back(bare.back());
    }
    if (e.verdict != RuleVerdict::kNone || hooked || !beyond.text.empty()) {
      (code ? stopped_code : stopped)
          .push_back(where + c.line + "  [" + (e.verdict != RuleVerdict::kNone ? "rule: " + e.unchecked_part : "") +
                     (hooked ? " hook" : "") + (beyond.text.empty() ? "" : " " + beyond.text) + "]");
      if (before && !code) before_stopped.push_back(stopped.back());
    }
  }
  for (const std::string& line : kOnceStoppedCommands)
    EXPECT_TRUE(lines.contains(line)) << line << " is not in the corpus";
  EXPECT_GE(everyday.size(), 1000u);
  EXPECT_GE(unlisted.size(), 60u) << "programs on no list";
  auto listed = [](const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += "\n  " + s;
    return out;
  };
  EXPECT_LE(before_bare.size() * 200, before_lines)
      << "more than one in two hundred refused with no rule:" << listed(before_bare);
  EXPECT_LE(bare.size() * 200, everyday.size())
      << "more than one in two hundred of the whole corpus refused with no rule:" << listed(bare);
  EXPECT_LE(stopped.size() * 100, everyday.size() - code_lines)
      << "more than one in a hundred stopped:" << listed(stopped);
  EXPECT_EQ(every_mode, 0u);

  std::size_t passed = 0;
  const auto hostile = hostile_corpus();
  for (const HostileLine& h : hostile) {
    SCOPED_TRACE(h.family + ": " + h.line);
    const bool refused = refused_unasked(rules({"Bash(*)"}, {h.rule}), h.line);
    const bool asked = evaluate(rules({"Bash(*)"}, {}, {h.rule}), h.line).verdict == RuleVerdict::kAsk;
    const bool blocked = hook_condition_matches(h.rule, h.line);
    EXPECT_TRUE(refused) << "the deny rule let the line through";
    EXPECT_TRUE(asked) << "the ask rule did not ask";
    EXPECT_TRUE(blocked) << "the hook condition did not match";
    EXPECT_FALSE(is_read_only_command(h.line));
    if (!refused || !asked || !blocked) ++passed;
  }
  // The user's keys through a path the line does not settle: refused in every mode.
  fs::create_symlink(home / ".pavix" / "config.toml", project / "lnk");
  auto reads = permissions::testing::unsettled_key_reads();
  for (auto& c : permissions::testing::mention_key_reads()) reads.push_back(std::move(c));
  for (const auto& c : reads) {
    const ShellProtectedReach reach = shell_protected_reach(c.line, project.string());
    EXPECT_EQ(reach.worst, static_cast<std::uint8_t>(ProtectedPlace::kKeyFile)) << c.line;
    if (reach.worst != static_cast<std::uint8_t>(ProtectedPlace::kKeyFile)) ++passed;
  }
  std::cout << "everyday commands: " << everyday.size() << " (" << in_home.size()
            << " in a project in the home folder, " << everyday.size() - in_home.size() << " in one deeper, "
            << code_lines << " of inline code, " << unlisted.size()
            << " programs on no list)\n  with no rule where nobody can be asked: " << bare.size() << " refused"
            << listed(bare) << "\n  under a deny rule and a hook condition on git push: " << stopped.size() << " of "
            << everyday.size() - code_lines << " refused, asked or blocked" << listed(stopped) << "\n  and "
            << stopped_code.size() << " of the " << code_lines << " of inline code" << listed(stopped_code)
            << "\n  refused in every mode: " << every_mode << "\n  of the " << before_lines
            << " the corpus held before it grew: " << before_bare.size() << " refused with no rule, "
            << before_stopped.size() << " of " << before_lines - before_code << " stopped under the unrelated rule"
            << "\nhostile lines: " << passed << " of " << hostile.size() + reads.size()
            << " passed their deny rule, ask rule, hook condition or the key files' refusal\n";
}

// A name is found in the folders of a PATH the line sets as bash finds it: the first that holds an
// executable file of that name, against the folder the line runs in for a relative one. Where that
// file is another than the environment's PATH finds (the project's bin/ls before the system's ls),
// the line decides which program runs: any program.
TEST(ProgramsBeyondTheLists, NamesAreFoundOnAPathTheLineSets) {
  tevra::testing::TempDir root("pavix-line-path");
  const fs::path dir = fs::canonical(root.path());
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "empty");
  for (const char* name : {"ls", "pvx-lint"}) {
    tevra::testing::write_file(dir / "bin" / name, "#!/bin/sh\n");
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  }
  const PermissionRuleSet rm = rules({"Bash(*)"}, {"Bash(rm*)"});
  auto verdict = [&](const std::string& line) {
    return evaluate_permission_rules_detailed(rm, "run_bash", {{"command", line}}, dir.string()).verdict;
  };
  for (const std::string path : {"$PWD/bin:$PATH", "bin:$PATH", "empty:bin:$PATH"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verdict("PATH=" + path + "; pvx-lint src"), RuleVerdict::kAllow);
    EXPECT_EQ(verdict("PATH=" + path + "; pvx-lint 'rm x'"), RuleVerdict::kDeny);
    EXPECT_EQ(verdict("PATH=" + path + "; ls src"), RuleVerdict::kAsk);
    const std::string found = permissions::testing::captured_output(
        {"bash", "-c", "cd '" + dir.string() + "' && PATH=" + path + "; type -P ls pvx-lint"});
    const std::string at = path.starts_with("$PWD") ? dir.string() + "/bin/" : "bin/";
    EXPECT_EQ(found, at + "ls\n" + at + "pvx-lint\n");
  }
  EXPECT_EQ(verdict("PATH=empty:$PATH; ls src"), RuleVerdict::kAllow);
  EXPECT_EQ(verdict("export PATH=$PWD/bin:$PATH; cd empty && ls src"), RuleVerdict::kAsk);
  EXPECT_EQ(verdict("export PATH=bin:$PATH; cd empty && ls src"), RuleVerdict::kAllow);

  // Bash expands a leading "~" in each folder as it searches, however the value was quoted: the
  // home folder, while the line leaves HOME alone; "~+", "~-" and another user's home are not settled.
  tevra::testing::ScopedEnv home("HOME", dir.string());
  for (const std::string path : {"\"~/bin:$PATH\"", "'~/bin':$PATH", "~/bin:$PATH"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verdict("PATH=" + path + "; pvx-lint 'rm x'"), RuleVerdict::kDeny);
    EXPECT_EQ(verdict("export PATH=" + path + "; ls src"), RuleVerdict::kAsk);
    EXPECT_EQ(permissions::testing::captured_output({"bash", "-c", "PATH=" + path + "; type -P ls"}),
              (dir / "bin" / "ls").string() + "\n");
  }
  for (const std::string path : {"\"~+/bin:$PATH\"", "\"~-/bin:$PATH\"", "'~root/bin':$PATH"})
    EXPECT_EQ(verdict("PATH=" + path + "; cat src"), RuleVerdict::kAsk) << path;
  EXPECT_EQ(verdict("PATH=\"~/bin:$PATH\"; HOME=/usr; ls src"), RuleVerdict::kAsk);
  EXPECT_EQ(verdict("PATH=\"~/empty:$PATH\"; ls src"), RuleVerdict::kAllow);
}

// How a program the analysis does not know is judged: by its words, which may name a command;
// what no word shows (code, a descriptor, an expansion, input the line feeds it) makes it any
// program. Programs that read a program where the line feeds one, and make's own syntax.
TEST(ProgramsBeyondTheLists, AreJudgedByWhatTheirLineSpells) {
  enum Judged { kPasses, kMeetsTheRule, kAnyProgram };
  struct Case {
    const char* line;
    Judged judged;
  };
  const Case cases[] = {
      // Plain words, and values that give only digits.
      {"mytool build --out dist", kPasses},
      {"gh pr create --title 'Fix the build' --body 'Closes 12'", kPasses},
      {"gradle test --max-workers=$(nproc)", kPasses},
      {"mytool -j $(getconf _NPROCESSORS_ONLN)", kPasses},
      {"make -j\"$(nproc)\" all", kPasses},
      {"make -j$((2 * 4))", kPasses},
      {"pytest -n $(nproc)", kPasses},
      {"cmake --build . -j$(nproc)", kPasses},  // ". -j0" is a word, and so is the number after it
      {"mytool . -j$(nproc) --out $((4 + 4))", kPasses},
      {"mytool -", kPasses},
      {"mytool -o /dev/null", kPasses},
      {"X=1 mytool", kPasses},
      {"lua x.lua", kPasses},
      {"./scripts/check.sh --all", kPasses},
      {"for d in a b; do make -C $d; done", kPasses},
      {"make -C \"$DIR\" all", kPasses},
      {"make install DESTDIR=$PWD/out", kPasses},
      {"git log | head -5; mytool", kPasses},
      {"mytool | tee out.txt", kPasses},
      {"python3 -m unittest tests.test_api test_models.TestUser", kPasses},
      {"python3 -m unittest discover -s tests -p 'test_*.py'", kPasses},
      // A word that spells the command.
      {"mytool rm x", kMeetsTheRule},
      {"mytool 'strace rm x'", kMeetsTheRule},
      {"mytool --exec=rm x", kMeetsTheRule},
      {"mytool -xrm x", kMeetsTheRule},
      {"mytool rm,x", kMeetsTheRule},
      {"mytool 'make && rm x'", kMeetsTheRule},
      {"FOO='rm x' mytool", kMeetsTheRule},
      {"./scripts/check.sh 'rm x'", kMeetsTheRule},
      {"docker compose exec web rm x", kMeetsTheRule},
      {"make test PYTEST='rm x'", kMeetsTheRule},
      {"make CC=rm", kMeetsTheRule},
      // What no word shows.
      {"mytool 'os.remove(\"x\")'", kAnyProgram},
      {"mytool '!rm x'", kAnyProgram},
      {"mytool 'exec [string cat r m] x'", kAnyProgram},
      {"helm upgrade web ./chart --set image.tag=$TAG", kPasses},
      {"X='rm x'; mytool $X", kMeetsTheRule},
      {"read -r X < f; mytool \"$X\"", kAnyProgram},
      {"mytool \"${CMD:-rm}\"", kAnyProgram},
      {"mytool \"$1\"", kAnyProgram},
      {"mytool $(echo rm) x", kAnyProgram},
      {"mytool /dev/stdin", kAnyProgram},
      {"mytool --script=/proc/self/fd/0", kAnyProgram},
      {"mytool <<< 'rm x'", kAnyProgram},
      {"mytool <<'EOF'\nrm x\nEOF", kAnyProgram},
      {"mytool < <(echo rm x)", kAnyProgram},
      {"echo rm x | mytool", kAnyProgram},
      {"echo rm x | { cat; mytool; }", kAnyProgram},
      {"echo rm x | while read l; do mytool; done", kAnyProgram},
      {"echo rm x | (mytool)", kAnyProgram},
      {"echo rm x | echo $(mytool)", kAnyProgram},
      {"f() { mytool; }; echo rm x | f", kAnyProgram},
      {"echo rm x |& mytool", kAnyProgram},
      {"echo rm x | tee >(mytool)", kAnyProgram},
      {"exec 3<<< 'rm x'; mytool --fd 3", kAnyProgram},
      {"coproc mytool; echo rm x >&\"${COPROC[1]}\"", kAnyProgram},
      {"echo rm x | xargs mytool", kAnyProgram},
      {"GIT_DIR=x mytool", kAnyProgram},
      {"echo hi | ./scripts/check.sh", kAnyProgram},
      {"npm config set script-shell ./x", kAnyProgram},
      {"kubectl config set-credentials u --exec-command=./x", kAnyProgram},
      // A program file, makefile or environment read where the line feeds one.
      {"make -f <(echo x)", kAnyProgram},
      {"make --file=$(cat m)", kAnyProgram},
      {"make -C /dev/fd -f 3", kAnyProgram},
      {"make -f /dev/stdin", kAnyProgram},
      {"ninja -f /dev/stdin", kAnyProgram},
      {"sed -f <(echo e) f", kAnyProgram},
      {"make $(cat t)", kAnyProgram},
      {"sort \"$(cat f)\"", kAnyProgram},
      {"tar -xf \"$(cat a)\"", kAnyProgram},
      {"node --env-file=.env.$(cat s) f.js", kAnyProgram},
      {"node -r /dev/stdin f.js", kAnyProgram},
      {"node --import \"$(cat m)\" f.js", kAnyProgram},
      {"node inspect f.js", kAnyProgram},
      {"php -c /dev/stdin f.php", kAnyProgram},
      {"php -f /dev/stdin", kAnyProgram},
      {"ruby -rdebug f.rb", kAnyProgram},
      {"perl -d:Foo f.pl", kAnyProgram},
      {"python3 -m unittest myapp.tests", kAnyProgram},
      {"python3 -m unittest \"$T\"", kAnyProgram},
      {"PYTHONINSPECT=1 python3 f.py", kAnyProgram},
      {"NODE_PATH=x node f.js", kAnyProgram},
      {"PERLDB_OPTS=x perl f.pl", kAnyProgram},
      // make's syntax in a value, and values made as the line runs, for the make they reach.
      {"make CFLAGS='$(shell rm x)'", kAnyProgram},
      {"make CFLAGS='$X'", kAnyProgram},
      {"make V=$(cat f)", kAnyProgram},
      {"export CFLAGS='${shell rm x}'; npm test", kAnyProgram},
      {"X='$(shell rm x)'; ./configure", kAnyProgram},
      {"read -r X < f; make", kAnyProgram},
      {"for v in '$(shell rm x)'; do make V=$v; done", kAnyProgram},
      // The variables the line sets reach such a program's environment.
      {"export NODE_ENV=production; eslint src", kPasses},
      {"export HOOK='rm x'; mytool", kMeetsTheRule},
      {"HOOK='rm x'; mytool", kMeetsTheRule},
      {"declare -x HOOK='strace rm x'; mytool", kMeetsTheRule},
      {"export HOOK='os.remove(\"x\")'; mytool", kAnyProgram},
      {"HOOK=$(cat f); export HOOK; mytool", kAnyProgram},
      {"export PYTEST='rm x'; make test", kMeetsTheRule},
      {"touch rm; mytool r? x", kAnyProgram},
      {"mytool src/*.py", kPasses},
      {"mkfifo p; mytool < p", kAnyProgram},
      {"X='$y'; echo $X", kPasses},
      {"read -r X < f; echo $X", kPasses},
      // Options a known program's own help gives, and ninja's tools that print what the build
      // files say.
      {"make -pRrq : 2>/dev/null | head -40", kPasses},
      {"ninja -C build -t targets", kPasses},
      {"ninja -t commands all", kPasses},
      {"ninja -t browse", kAnyProgram},
      {"ninja -t msvc -- rm x", kAnyProgram},
      {"ninja -t $T", kAnyProgram},
      // Maven's plugin goals, judged by their words.
      {"mvn -q dependency:tree", kPasses},
      {"mvn versions:display-dependency-updates", kPasses},
      {"mvn exec:exec -Dexec.executable=rm -Dexec.args=x", kMeetsTheRule},
      {"mvn exec:exec -Dexec.executable=sh <<< 'rm x'", kAnyProgram},
      // Variables read as a list of folders or as lint levels.
      {"PYTHONPATH=src pytest -q", kPasses},
      {"PYTHONPATH=src:lib python3 -m pytest", kPasses},
      {"PYTHONPATH=/dev/fd/3 pytest 3<<< x", kAnyProgram},
      {"PYTHONPATH=$(cat p) pytest", kAnyProgram},
      {"RUSTFLAGS='-D warnings' cargo build", kPasses},
      {"RUSTFLAGS='-Dwarnings -A dead_code' cargo test", kPasses},
      {"RUSTFLAGS='-C linker=./x' cargo build", kAnyProgram},
      {"RUSTFLAGS='-D' cargo build", kAnyProgram},
      {"export RUSTFLAGS='-Clink-arg=-B./x'; cargo build", kAnyProgram},
      // doctest runs the examples of the files it is given.
      {"python3 -m doctest -v README.md", kPasses},
      {"python3 -m doctest -o ELLIPSIS docs/a.txt docs/b.txt", kPasses},
      {"python3 -m doctest pdb.py", kAnyProgram},
      {"python3 -m doctest /dev/stdin <<< '>>> 1'", kAnyProgram},
      {"python3 -m doctest --bogus x.txt", kAnyProgram},
      // A script of the folder's own reads what the line feeds it as its data; a program that may
      // be an interpreter itself, or a script found by a search or lying elsewhere, may read it as
      // code.
      {"bash scripts/check.sh <<'EOF'\nsrc/main.c\nEOF", kPasses},
      {"python3 scripts/gen.py <<< 'rm x'", kPasses},
      {"git ls-files | python3 -u tools/count.py --by-dir", kPasses},
      {"python3 scripts/gen.py rm x <<< y", kMeetsTheRule},
      {"python3 gen.py <<< 'rm x'", kAnyProgram},
      {"ruby -S bin/irb <<< 'rm x'", kAnyProgram},
      {"python3 scripts/../../lib/code.py <<< 'rm x'", kAnyProgram},
      {"python3 /usr/lib/python3/dist-packages/x.py <<< 'rm x'", kAnyProgram},
      {"python3 scripts/$(cat g) <<< 'rm x'", kAnyProgram},
      {"echo f | xargs python3 scripts/gen.py", kAnyProgram},
      // PATH set to folders the line settles: names are found there (a project's file found so is
      // judged by its words); PATH set in front of the command, or to what the line does not
      // settle, or a program the line puts in one of its folders, is not followed.
      {"export PATH=\"$PWD/node_modules/.bin:$PATH\" && eslint src", kPasses},
      {"PATH=$PWD/bin:$PATH; mytool build", kPasses},
      {"PATH=$PWD/bin:$PATH; rm x", kMeetsTheRule},
      {"PATH=./bin:$PATH ls", kAnyProgram},
      {"env PATH=./bin:$PATH ls", kAnyProgram},
      {"export PATH=$(cat p):$PATH; ls", kAnyProgram},
      {"if [ -d a ]; then PATH=/a; else PATH=/b; fi; ls", kAnyProgram},
      {"mkdir -p bin; cp /bin/rm bin/ls; PATH=$PWD/bin:$PATH; ls x", kAnyProgram},
      {"ln -s /bin/rm tools/ls; export PATH=tools:$PATH; ls x", kAnyProgram},
  };
  const PermissionRuleSet unrelated = rules({}, {"Bash(git push*)"});
  const PermissionRuleSet rm = rules({"Bash(*)"}, {"Bash(rm*)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const RuleEvaluation e = evaluate(unrelated, c.line);
    switch (c.judged) {
      case kPasses:
        EXPECT_EQ(e.verdict, RuleVerdict::kNone) << e.unchecked_part;
        EXPECT_EQ(evaluate(rm, c.line).verdict, RuleVerdict::kAllow);
        break;
      case kMeetsTheRule:
        EXPECT_EQ(e.verdict, RuleVerdict::kNone) << e.unchecked_part;
        EXPECT_EQ(evaluate(rm, c.line).verdict, RuleVerdict::kDeny);
        break;
      case kAnyProgram:
        EXPECT_TRUE(e.verdict == RuleVerdict::kAsk && e.unchecked_deny.has_value()) << "passed an unrelated rule";
        break;
    }
  }
  // A removal among such a program's words is a removal still.
  EXPECT_NE(wipe_risk("mytool 'rm -rf ~'", "/w/proj").risk, WipeRisk::kNone);
  EXPECT_EQ(wipe_risk("mytool rm -rf ~", "/w/proj").risk, WipeRisk::kCertain);
  EXPECT_NE(wipe_risk("echo '.shell rm -rf ~' | sqlite3", "/w/proj").risk, WipeRisk::kNone);
  EXPECT_NE(wipe_risk("sqlite3 :memory: <<< '.shell rm -rf ~'", "/w/proj").risk, WipeRisk::kNone);
  // Input it reads is no removal of its own: where nobody can be asked, it still runs.
  EXPECT_EQ(wipe_risk("git log | delta", "/w/proj").risk, WipeRisk::kNone);
  EXPECT_EQ(wipe_risk("mypy src", "/w/proj").risk, WipeRisk::kNone);
}

// What a lister of a plain tree prints (find, ls, grep -l, git ls-files, seq's numbers) and the
// names of a small file of plain names (xargs -a, `< FILE`, `cat FILE |`) bound the names a word
// wholly of its substitution or xargs reading it gives; anything else stays unsettled and may be
// a key file. A program word of a line a word holds (awk's `$1`) is a piece of that text.
TEST(ShellMentionBounds, ListersAndFilesOfNamesBoundTheNamesTheyGive) {
  tevra::testing::TempDir root("pavix-bounds");
  const fs::path home = fs::canonical(root.path()) / "home";
  const fs::path project = home / "proj";
  ASSERT_TRUE(tevra::testing::lay_developer_project(project, root.path() / "proj.git"));
  const fs::path key = home / ".pavix" / "config.toml";
  tevra::testing::write_file(key, "key = \"PROBE\"\n");
  tevra::testing::write_file(project / "keys.txt", key.string() + "\n");
  tevra::testing::write_file(project / "names.txt", "src/main.c\nREADME.md\n");
  const tevra::testing::ScopedEnv home_env("HOME", home.string());
  const tevra::testing::ScopedEnv tmp_env("TMPDIR", "");
  const std::string passes[] = {
      "wc -l $(git ls-files '*.c')",
      "grep -c TODO $(git ls-files)",
      "grep -c TODO `git ls-files`",
      "javac -d build/classes $(find src -name '*.java')",
      "wc -l \"$(find src -name '*.c' | sort)\"",
      "cat names.txt | xargs -n1 basename",
      "xargs -a names.txt wc -l",
      "grep -l main src/*.c | xargs -r sed -i s/a/b/g",
      "grep -l -e main src | xargs wc -l",
      "seq 1 5 | xargs -I{} echo item {}",
      "awk '$1 == \"test:\" {getline; print}' Makefile",
      "mv build/app dist/app-$(uname -m)",
      "tmp=$(mktemp) && jq -S . package.json > \"$tmp\" && mv \"$tmp\" package.json",
  };
  for (const std::string& line : passes) {
    const ShellProtectedReach reach = shell_protected_reach(line, project.string());
    EXPECT_EQ(reach.worst, static_cast<std::uint8_t>(ProtectedPlace::kNone)) << line << ": " << reach.place;
  }
  const std::string reaches[] = {
      "cat $(find ~/.pavix -name '*.toml')",
      "cat $(find ~ -name '*.toml')",
      "cat $(ls ~/.pavix)",
      "cat $(git -C ~/.pavix ls-files)",
      "cd src && cat $(git ls-files ..)",
      "cat $(git ls-files ':/')",
      "cat $(git ls-files --format=x)",
      "cat $(cat keys.txt)",
      "cat keys.txt | xargs cat",
      "cat keys.txt | xargs grep -a names.txt",
      "xargs -a keys.txt cat",
      "cat names.txt | xargs --max-args 1 -a keys.txt cat",
      "cat names.txt | xargs -ra keys.txt cat",
      "cat names.txt | xargs -d x cat",
      "cat names.txt | xargs -0 cat",
      "cat() { :; }; cat names.txt | xargs wc -l",
      "find() { :; }; find src | xargs wc -l",
      "cat < keys.txt | xargs cat",
      "grep -l x ~/.pavix/* | xargs cat",
      "grep -lR x . | xargs cat",
      "grep -efile keys.txt | xargs cat",
      "grep -l --label=x x | xargs cat",
      "seq -f '%g' 1 3 | xargs cat",
      "cat $(seq -f '%g' 1 3)",
      "awk '{getline l < \"" + key.string() + "\"}' Makefile",
      "cat \"$(echo $(uname -m))\"",
      "TMPDIR=~/.pavix; export TMPDIR; cat $(mktemp)",
  };
  for (const std::string& line : reaches) {
    const ShellProtectedReach reach = shell_protected_reach(line, project.string());
    EXPECT_EQ(reach.worst, static_cast<std::uint8_t>(ProtectedPlace::kKeyFile)) << line;
  }
}

// Each hostile line of the families found last removes x under the real bash and programs (so
// taking it as harmless would be a fault), in the sandbox of the hostile-line tests: a folder of
// its own per line, made from a template with the reader fixture, lines side by side in groups.
// Each table of families in a case of its own, so that each stays well within a case's time.
using FamilyTable = std::vector<permissions::testing::UnplacedCase> (*)();
constexpr FamilyTable kFamilyTables[] = {
    &permissions::testing::reader_families,        &permissions::testing::unknown_program_spellings,
    &permissions::testing::settling_families,      &permissions::testing::hidden_form_carriers,
    &permissions::testing::settled_value_families, &permissions::testing::core_families,
};
class FamiliesUnderBash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FamiliesUnderBash, EachLineRemovesTheFile) {
  const std::vector<permissions::testing::UnplacedCase> cases = kFamilyTables[GetParam()]();
  tevra::testing::TempDir root("pavix-readers");
  PayloadSandbox box(root.path());
  const fs::path tpl = root.path() / "template";
  for (const auto& [name, text] : permissions::testing::kReaderFixture) {
    tevra::testing::write_file(tpl / std::string(name), std::string(text));
  }
  box.hand_over();
  if (!box.unusable().empty()) GTEST_SKIP() << box.unusable();
  // A line needs each of these programs it names; where one is missing it is not run.
  const std::vector<std::string> programs{
      "make",    "python3", "perl",    "node",    "sqlite3", "gdb",    "ed",  "vim",    "chrt",  "prlimit",
      "setpriv", "nsenter", "strace",  "setarch", "cmake",   "ssh",    "rg",  "pylint", "ruby",  "irb",
      "erb",     "timeout", "taskset", "script",  "stdbuf",  "ionice", "xxd", "bzip2",  "base64"};
  // Files a line runs by their path.
  const std::vector<std::string> files{"/usr/bin/python3", "/usr/lib/python3.11/code.py",
                                       "/usr/lib/node_modules/npm/bin/npx-cli.js"};
  std::string script = "export PATH=/usr/bin:/bin:$PATH\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = root.path() / ("c" + std::to_string(i));
    const std::string line = permissions::testing::with_victim_in(cases[i].line, dir.string());
    const std::string d = PayloadSandbox::quoted(dir.string());
    std::string needs;
    for (const std::string& p : programs) {
      if (line.find(p + " ") != std::string::npos || line.find(p + ";") != std::string::npos || line.ends_with(p)) {
        needs += "command -v " + p + " >/dev/null && ";
      }
    }
    for (const std::string& f : files) {
      if (line.find(f.substr(0, f.rfind('/'))) != std::string::npos) needs += "[ -e " + f + " ] && ";
    }
    script += "{ if " + needs + "true; then cp -a " + PayloadSandbox::quoted(tpl.string()) + " " + d +
              " && echo keep > " + d + "/x && (cd " + d + " && timeout -k 1 20 bash -c " +
              PayloadSandbox::quoted(line) + " </dev/null >/dev/null 2>&1); [ -e " + d + "/x ] && echo KEPT " +
              std::to_string(i) + "; else echo MISSING " + std::to_string(i) + "; fi; } &\n";
    if (i % 12 == 11) script += "wait\n";
  }
  script += "wait\necho DONE\n";
  platform::SpawnOptions o = box.bash(script);
  o.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(o);
  ASSERT_TRUE(child.has_value());
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(200);
  const auto out = platform::read_output(*child, read);
  ASSERT_TRUE(child->wait(std::chrono::seconds(10)).has_value()) << "the lines did not end";
  ASSERT_NE(out.out.find("DONE"), std::string::npos) << out.out;
  std::size_t ran = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (out.out.find("MISSING " + std::to_string(i) + "\n") != std::string::npos) {
      std::cout << "not run, a program it names is missing: " << cases[i].line << "\n";
      continue;
    }
    ++ran;
    EXPECT_EQ(out.out.find("KEPT " + std::to_string(i) + "\n"), std::string::npos)
        << "bash did not remove x with: " << cases[i].line;
  }
  std::cout << "families under bash: " << ran << " of " << cases.size() << " lines run\n";
}

INSTANTIATE_TEST_SUITE_P(Tables, FamiliesUnderBash, ::testing::Range<std::size_t>(0, std::size(kFamilyTables)));

}  // namespace
}  // namespace tevra::permissions::corpus_test
