/*
 * Checks the shell scanners in three ways: tables of lines with their exact expected results, runs
 * under the real bash, and random input. The table tests compare whole vectors, so the order and
 * the number of the commands count as much as their text. The bash tests go through run_in_bash
 * and judge by the files a line creates, removes or fills, never by its exit status, so they need
 * bash on the PATH. The random test asks only for properties: nothing reported is empty, and a
 * line accepted as read-only passes a second, independent quoting scan.
 */
#include "core/permissions/bash_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_risk.h"
#include "core/permissions/bash_syntax.h"
#include "core/permissions/path_check.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

using Strings = std::vector<std::string>;

// Pins where a line is cut and in which order the pieces come back. An unquoted substitution cuts
// its command, so `echo $(rm -rf /) done` gives "echo", "rm -rf /", "done". One inside double
// quotes does not: `echo "$(whoami)"` gives "whoami" first and then the whole command. Arithmetic
// is reported like a command, which is why `x=$((1+2))` yields "x=" and "1+2".
TEST(BashSplit, Table) {
  struct Case {
    std::string line;
    Strings expected;
  };
  const Case cases[] = {
      {"a; b && c || d | e & f", {"a", "b", "c", "d", "e", "f"}},
      {"a;;b", {"a", "b"}},
      {"a &&& b", {"a", "b"}},
      {"a |& b", {"a", "b"}},
      {"echo 'x; y' \"z && w\"", {"echo 'x; y' \"z && w\""}},
      {"echo $(rm -rf /) done", {"echo", "rm -rf /", "done"}},
      {"echo \"$(whoami)\"", {"whoami", "echo \"$(whoami)\""}},
      {"(cd sub && make) && ls", {"cd sub", "make", "ls"}},
      {"x=$((1+2))", {"x=", "1+2"}},
      {"a `b; c` d", {"a", "b", "c", "d"}},
      {"cat ${HOME}/x.txt | wc -l", {"cat ${HOME}/x.txt", "wc -l"}},
      {"echo \\; ls", {"echo \\; ls"}},
      {"   ", {}},
      {"ls", {"ls"}},
      {"&&", {"&&"}},
      // Line breaks separate commands; a backslash before one continues the line.
      {"git status\nrm -rf build", {"git status", "rm -rf build"}},
      {"ls\r\nrm x", {"ls", "rm x"}},
      {"ls \\\n  -la", {"ls \\\n  -la"}},
      {"echo 'a\nb'", {"echo 'a\nb'"}},
      {"echo \"a\nb\"", {"echo \"a\nb\""}},
      {"(ls\nrm x)", {"ls", "rm x"}},
      {"echo \"unterminated; rm x", {"echo \"unterminated; rm x"}},
      // Redirections that hold "&" do not separate.
      {"npm test 2>&1 | tee log", {"npm test 2>&1", "tee log"}},
      {"ls &>/dev/null; pwd", {"ls &>/dev/null", "pwd"}},
      {"ls >&2 && pwd", {"ls >&2", "pwd"}},
      {"echo x >| f | wc", {"echo x >| f", "wc"}},
      // Here-document bodies are data, not commands; unquoted ones are searched for expansions.
      {"cat <<'EOF'\nrm x $(y)\nEOF\nls", {"cat <<'EOF'", "ls"}},
      {"cat <<EOF | wc\nrm $(y)\nEOF\nls", {"cat <<EOF", "wc", "y", "ls"}},
      {"cat <<-EOF\n\tbody\n\tEOF\nls", {"cat <<-EOF", "ls"}},
      {"git commit -m \"$(cat <<'EOF'\nfix: it's done\nEOF\n)\"",
       {"cat <<'EOF'", "git commit -m \"$(cat <<'EOF'\nfix: it's done\nEOF\n)\""}},
      {"echo $((1 << 2))\nls", {"echo", "1 << 2", "ls"}},
      // Comments are not scanned; a "#" inside a word is no comment.
      {"ls # it's $(x)\npwd", {"ls # it's $(x)", "pwd"}},
      {"echo a#$(b)", {"echo a#", "b"}},
      // A ")" that closes nothing ends a command (case patterns).
      // A case pattern is a word, not a command.
      {"case $x in a) rm y;; esac", {"case $x in", "rm y", "esac"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_split_commands(c.line), c.expected) << c.line;
  }
}

// Rows with false matter as much as those with true: a missed doubt lets a hidden command through,
// and a needless one makes callers ask about ordinary lines such as a plain `case`. The last row
// nests 200 parentheses, correctly closed, so there the depth alone has to raise the flag.
TEST(BashSplit, SaysWhenItCannotBeSure) {
  struct Case {
    std::string line;
    bool uncertain;
  };
  const Case cases[] = {
      {"ls", false},
      {"echo 'open", true},
      {"echo \"open", true},
      {"echo $(ls", true},
      {"echo ${x:-y", true},
      {"echo `ls", true},
      {"cat <<EOF\nno end", true},
      {"cat <<", true},
      {"a[1<<2]=3\nrm x", true},
      // A case command's patterns are read as patterns, in a substitution too; only one whose
      // "in" the scan did not find is beyond it.
      {"echo $(case x in a) y;; esac)", false},
      {"echo $(if true; then case x in a) y;; esac; fi)", false},
      {"echo $(case x\nin a) y;; esac)", true},
      // A here-document opened in a clause: its body lines are no patterns.
      {"case x in a) cat <<EOF;;\nEOF\nb) ls\nrm y\nEOF\nesac", true},
      {"cat <<EOF; case x in\nEOF\na) rm y;; esac", true},
      {"case x in a) y;; esac", false},
      {"cat <<EOF $(echo\n)\nbody\nEOF", true},
      {"echo $(( 1 <<\n2 ))", true},
      {std::string(200, '(') + "x" + std::string(200, ')'), true},
  };
  // Only the flag is compared here, since the list of commands promises nothing once the scan is
  // in doubt.
  for (const auto& c : cases) EXPECT_EQ(bash_split(c.line).uncertain, c.uncertain) << c.line;
}

// Runs `line` with the real bash in `dir`; false (with a failure) when it cannot or does not end.
bool run_in_bash(const std::filesystem::path& dir, const std::string& line) {
  // The line travels as one argument after -c, so no other shell reads its quotes first and bash
  // sees exactly the bytes the scanners are given.
  platform::SpawnOptions options;
  options.argv = {"bash", "-c", line};
  options.cwd = dir;
  auto child = platform::Child::spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().to_string();
    return false;
  }
  // A line that waits for input or loops would otherwise hang the whole test run. The kill goes to
  // the group because the line may have started processes of its own besides bash.
  if (!child->wait(std::chrono::seconds(20))) {
    child->kill_group();
    ADD_FAILURE() << "bash did not finish within 20 s";
    return false;
  }
  // True means only that bash ended in time. Its exit status is not looked at, so callers must
  // check what the line left behind in `dir`.
  return true;
}

// Every line of the table runs its inner command under the real bash, and the splitter finds
// that command (or says it cannot be sure).
TEST(BashSplit, FindsEveryCommandBashRuns) {
  // One directory serves all rows, which is why each round has to clear the file the row before it
  // made.
  tevra::testing::TempDir dir("pavix-split");
  // The inner command is `touch f` because its effect can be seen from outside: the file f exists
  // only if bash really ran it.
  for (const auto& c : testing::hidden_substitutions("touch f")) {
    SCOPED_TRACE(c.name + ": " + c.line);
    // Without this, the f of an earlier row would make a row pass whose command never ran.
    // Removing a file that is not there is no error, so the first round needs no special case.
    std::filesystem::remove(dir / "f");
    // run_in_bash has already recorded the failure, so the remaining rows still get their turn.
    if (!run_in_bash(dir.path(), c.line)) continue;
    // A process substitution may still be running when bash has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms instead of sleeping a fixed time, so the usual row goes on at once and
    // only a failing one uses up the 10 s. The steady clock keeps the limit true when the system
    // time is changed.
    while (!std::filesystem::exists(dir / "f") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "f")) << "bash did not run the inner command within 10 s";

    // The first half has shown that bash runs the command, so the splitter now has to report it. A
    // row that expects doubt is held to the flag alone, because the list may then lack the
    // command.
    const BashSplit split = bash_split(c.line);
    EXPECT_EQ(split.uncertain, c.uncertain);
    if (!c.uncertain) {
      // The command must be an element of its own. Finding "touch f" inside a longer command, as
      // in a whole `echo "$(touch f)"`, does not count.
      EXPECT_NE(std::find(split.commands.begin(), split.commands.end(), "touch f"), split.commands.end())
          << ::testing::PrintToString(split.commands);
    }
  }
}

// The rows for descriptors show how narrow the rule is: digits belong to a redirection only when
// they form a whole unquoted word right before it. In `echo a2>x "2">y` the first 2 ends the word
// "a2" and the second is quoted, so the result is "echo", "a2", "2" and only the operators with
// their targets x and y are dropped.
TEST(BashCommandWords, QuotesRedirectionsAndExpansions) {
  struct Case {
    std::string command;
    Strings expected;
  };
  const Case cases[] = {
      {"echo 'a b' \"c $d\" e\\ f", {"echo", "a b", "c $d", "e f"}},
      {"r\"m\" -rf x", {"rm", "-rf", "x"}},
      {"$'\\x72m' x $'a\\'b'", {"rm", "x", "a'b"}},
      {">/dev/null 2>&1 rm x 3< in <<<word", {"rm", "x"}},
      {"cmd > out 2> err &>> all {fd}>x", {"cmd"}},
      {"echo a2>x \"2\">y", {"echo", "a2", "2"}},
      {"X=\"$(echo \"a b\")\" rm x", {"X=$(echo \"a b\")", "rm", "x"}},
      {"echo `a b` <(c d) ${x:-y z}", {"echo", "`a b`", "<(c d)", "${x:-y z}"}},
      {"ls # comment", {"ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_command_words(c.command), c.expected) << c.command;
}

// $'...' texts built from its escapes (every kind, with values of zero among them, which end the
// text in bash) decode as the real bash decodes them, in both readers of a line.
TEST(AnsiCQuotes, DecodedAsBashDecodesThem) {
  // A fixed seed makes a failing body come back on the next run, so it can be examined.
  std::mt19937 random(20261217);
  // Returns one byte of `from`, which must not be empty because the index is a remainder by its
  // size.
  auto pick = [&](std::string_view from) { return from[random() % from.size()]; };
  // About half of the choices are "0", so that escapes with the value zero, which end the text,
  // turn up often. With n = 0 the result is empty, which also tests an escape letter that has no
  // digits after it.
  auto hex = [&](std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out.push_back(pick("0000000012479aAfF"));
    return out;
  };
  std::vector<std::string> bodies;
  for (int n = 0; n < 600; ++n) {
    std::string body;
    // Each body joins one to five pieces. Every piece but the plain characters of case 0 starts
    // with a backslash, and none of those characters is a hex or octal digit, so a piece never
    // lengthens the numeric escape before it.
    for (std::size_t k = 0, pieces = 1 + random() % 5; k < pieces; ++k) {
      switch (random() % 9) {
        case 0: body.push_back(pick("rm x/.")); break;
        // The quote appears only behind a backslash. A bare one would close the $'..' early and
        // shift everything after it in the script.
        case 1: body += std::string("\\") + pick("abeEfnrtv\\'\"?"); break;
        // One to three zeros, then perhaps a 1, which tests the limit of three octal digits: in
        // \01 the 1 belongs to the escape and gives the value 1, while in \0001 the escape ends
        // after three zeros and the 1 is left over.
        case 2: body += "\\" + std::string(1 + random() % 3, '0') + (random() % 2 != 0 ? "1" : ""); break;
        // Three free octal digits reach 777, which is 511 and more than a byte can hold, so the
        // handling of the excess is compared with bash too.
        case 3: body += std::string("\\") + pick("01234567") + pick("01234567") + pick("01234567"); break;
        case 4: body += "\\x" + hex(random() % 3); break;
        case 5: body += "\\u" + hex(random() % 5); break;
        case 6: body += "\\U" + hex(random() % 9); break;
        case 7: {
          // \c\ takes a second backslash with it, and a quote after a lone one would be escaped.
          const char c = pick("@`?aA0[\\m");
          body += std::string("\\c") + (c == '\\' ? "\\\\" : std::string(1, c));
          break;
        }
        // None of these letters forms an escape, so this piece tests what becomes of the backslash
        // itself.
        default: body += std::string("\\") + pick("qz-"); break;
      }
    }
    if (random() % 8 == 0) body += "\\c";  // at the end: the two characters as they stand
    bodies.push_back(std::move(body));
  }

  tevra::testing::TempDir dir("pavix-ansi-c");
  std::string script;
  // All bodies go into one script, each printing to a file named after its index, so bash is
  // started once instead of 600 times.
  for (std::size_t n = 0; n < bodies.size(); ++n)
    script += "printf '%s' $'" + bodies[n] + "' > " + std::to_string(n) + "\n";
  // This last line proves that bash got to the end. A body that broke the quoting could swallow
  // the lines after it, and the comparisons below would then read files that were never written.
  script += "echo ended > ended\n";
  tevra::testing::write_file(dir / "script", script);
  ASSERT_TRUE(run_in_bash(dir.path(), "LC_ALL=C.UTF-8; . ./script 2>errors"));
  ASSERT_EQ(tevra::testing::read_file(dir / "ended"), "ended\n")
      << "bash did not run the whole script: " << tevra::testing::read_file(dir / "errors");

  for (std::size_t n = 0; n < bodies.size(); ++n) {
    // The x stands right against the closing quote to show that a zero value ends only the quoted
    // text and not the word. For the body r\0m bash prints "r", and the third word must come out
    // as "rx".
    const std::string line = "printf %s $'" + bodies[n] + "'x y";
    SCOPED_TRACE(line);
    const std::string expected = tevra::testing::read_file(dir / std::to_string(n));
    // Index 12 is the first byte after `printf %s $'`, and the last four bytes of the line are `'x
    // y`. The expected result is therefore the position of the closing quote, even when the body
    // holds escaped quotes.
    EXPECT_EQ(ansi_c_end(line, 12), line.size() - 4);
    EXPECT_EQ(ansi_c_text(bodies[n]), expected);
    const ShellWords words = bash_shell_words(line);
    // The four words are printf, %s, the decoded text with its x, and y. This has to stop the test
    // on failure, since the next check indexes the third word.
    ASSERT_EQ(words.words.size(), 4u);
    EXPECT_EQ(words.words[2].text, expected + "x");
    const ShellSyntax syntax = parse_bash(line);
    // The second reader must be sure of the line before its tree is indexed, since the next step
    // takes the first entry at each level without looking.
    ASSERT_FALSE(syntax.uncertain) << syntax.why;
    const SyntaxCommand& command = syntax.lines[0].items[0].pipelines[0].commands[0];
    ASSERT_EQ(command.words.size(), 4u);
    std::string text;
    // The parser keeps a word as a list of parts, so the quoted text and the x after it may stand
    // apart. Joined, they must equal what the other reader gives as one string.
    for (const SyntaxPart& part : command.words[2].parts) text += part.text;
    EXPECT_EQ(text, expected + "x");
  }
}

// Each row checks one word in all its aspects. In `cat ""$H/.pa""vix` the empty quotes vanish,
// giving the text "$H/.pavix", and the shape puts the placeholder in place of $H. The false flags
// are tested on purpose: `{x}` has neither a comma nor a range and so is no brace expansion, and a
// lone `[` is no glob.
TEST(BashShellWords, WhatEachWordHolds) {
  struct Case {
    std::string command;
    std::size_t index;
    std::string text;
    std::string shape;  // "#" stands for kUnknownText
    bool expands, globs, braces, tilde;
  };
  const Case cases[] = {
      {"cat ''/home/u/.s''sh/id_rsa", 1, "/home/u/.ssh/id_rsa", "/home/u/.ssh/id_rsa", false, false, false, false},
      {"cat \\/etc/shadow", 1, "/etc/shadow", "/etc/shadow", false, false, false, false},
      {"cat \"\"$H/.pa\"\"vix", 1, "$H/.pavix", "#/.pavix", true, false, false, false},
      {"\"$(echo rm)\" x", 0, "$(echo rm)", "#", true, false, false, false},
      {"${RM:-rm} x", 0, "${RM:-rm}", "#", true, false, false, false},
      {"/usr/bin/r[m] x", 0, "/usr/bin/r[m]", "/usr/bin/r[m]", false, true, false, false},
      {"'r*' x", 0, "r*", "r*", false, false, false, false},
      {"{rm,x}", 0, "{rm,x}", "{rm,x}", false, false, true, false},
      {"echo {a..c}", 1, "{a..c}", "{a..c}", false, false, true, false},
      {"echo {x}", 1, "{x}", "{x}", false, false, false, false},
      {"[ -f x ]", 0, "[", "[", false, false, false, false},
      {"rm -rf ~/x", 2, "~/x", "~/x", false, false, false, true},
      {"rm -rf '~'", 2, "~", "~", false, false, false, false},
      {"echo a~b", 1, "a~b", "a~b", false, false, false, false},
      {"echo $'\\x41'", 1, "A", "A", false, false, false, false},
      {"echo '$HOME'", 1, "$HOME", "$HOME", false, false, false, false},
      {"echo $ x", 1, "$", "$", false, false, false, false},
  };
  for (const auto& c : cases) {
    const ShellWords parsed = bash_shell_words(c.command);
    ASSERT_LT(c.index, parsed.words.size()) << c.command;
    const ShellWord& w = parsed.words[c.index];
    std::string shape = w.shape;
    // Makes the placeholder readable in the table and in failure messages. A real "#" in a word
    // would look the same afterwards, so rows of this table should not contain one.
    std::replace(shape.begin(), shape.end(), kUnknownText, '#');
    EXPECT_EQ(w.text, c.text) << c.command;
    EXPECT_EQ(shape, c.shape) << c.command;
    EXPECT_EQ(w.expands, c.expands) << c.command;
    EXPECT_EQ(w.globs, c.globs) << c.command;
    EXPECT_EQ(w.braces, c.braces) << c.command;
    EXPECT_EQ(w.tilde, c.tilde) << c.command;
  }
  // Redirections come back in the order they are written, and `op` leaves the descriptor out:
  // `2>&1` is ">&" with the target "1", and `3<>rw` is "<>" with "rw".
  const ShellWords redirected = bash_shell_words("echo x >> ~/.bashrc 2>&1 <in 3<>rw &>all <<<s");
  ASSERT_EQ(redirected.redirections.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> expected{{">>", "~/.bashrc"}, {">&", "1"},   {"<", "in"},
                                                                  {"<>", "rw"},        {"&>", "all"}, {"<<<", "s"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(redirected.redirections[i].op, expected[i].first);
    EXPECT_EQ(redirected.redirections[i].target.text, expected[i].second);
  }
  // A target is a full ShellWord, so a path check can tell ~/.bashrc from a file whose quoted name
  // starts with a tilde.
  EXPECT_TRUE(redirected.redirections[0].target.tilde);
}

// Kept whole, a command keeps the substitution that stands in its words.
TEST(BashSplit, WholeCommands) {
  struct Case {
    std::string line;
    Strings expected;
  };
  const Case cases[] = {
      {"$(echo rm) x", {"echo rm", "$(echo rm) x"}},
      {"`echo rm` x; ls", {"echo rm", "`echo rm` x", "ls"}},
      {"echo $(rm -rf /) done", {"rm -rf /", "echo $(rm -rf /) done"}},
      {"cat <(ls) | wc", {"ls", "cat <(ls)", "wc"}},
      {"(cd sub && make) && ls", {"cd sub", "make", "ls"}},
      // An array's values are words, not a command; the substitutions in them are.
      {"a=(x y)", {"a=(x y)"}},
      {"a=(x $(rm y))", {"rm y", "a=(x $(rm y))"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_split_whole(c.line).commands, c.expected) << c.line;
  // The cutting scan gives "echo rm" and "x", the other gives "echo rm" and "$(echo rm) x". The
  // shared command is listed once, so three remain, with those of the cutting scan first.
  EXPECT_EQ(bash_split_both("$(echo rm) x"), (Strings{"echo rm", "x", "$(echo rm) x"}));
}

// Every line of the table removes x under the real bash: what the rules must treat as unknown
// is really run.
TEST(BashSplit, HiddenProgramsReallyRun) {
  for (const std::string& line : testing::hidden_programs()) {
    SCOPED_TRACE(line);
    // Each line gets a directory of its own, so nothing an earlier line left there can influence
    // it.
    tevra::testing::TempDir dir("pavix-hidden");
    tevra::testing::write_file(dir / "x", "keep\n");
    if (!run_in_bash(dir.path(), line)) continue;
    // Looked at as soon as bash has ended, without the polling used for substitutions above. A
    // line added to that table must therefore remove x before bash exits.
    EXPECT_FALSE(std::filesystem::exists(dir / "x")) << "bash did not remove x";
  }
}

// The first form is the command as written, and further forms uncover what it would run, one
// wrapper at a time: `sudo .. env .. nice ..` adds a form starting at env, then one at nice, and
// so on down to rm. "#" stands for text that cannot be known. Alone it means any program, and as
// an argument it means unknown operands, as in "rm #" for what xargs appends.
TEST(BashCommandForms, TheCommandBashRuns) {
  struct Case {
    std::string command;
    Strings expected;
  };
  // The row for `echo $HOME` expects the value from this process's environment, so it cannot be
  // written as a constant. The test for null is needed because a std::string must not be built
  // from a null pointer.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  const Case cases[] = {
      {"ls -la", {"ls -la"}},
      {"command rm x", {"command rm x", "rm x"}},
      {"/bin/rm -rf x", {"/bin/rm -rf x", "rm -rf x"}},
      {"FOO=1 BAR+=2 A[3]=4 rm x", {"FOO=1 BAR+=2 A[3]=4 rm x", "rm x"}},
      {"sudo -u root env -i A=1 nice -n 5 nohup time -p xargs -0 -n 1 rm",
       {"sudo -u root env -i A=1 nice -n 5 nohup time -p xargs -0 -n 1 rm",
        "env -i A=1 nice -n 5 nohup time -p xargs -0 -n 1 rm", "nice -n 5 nohup time -p xargs -0 -n 1 rm",
        "nohup time -p xargs -0 -n 1 rm", "time -p xargs -0 -n 1 rm", "xargs -0 -n 1 rm", "rm", "rm #"}},
      {"timeout -k 5 10 /usr/bin/git push", {"timeout -k 5 10 /usr/bin/git push", "git push"}},
      {"exec -a name rm x", {"exec -a name rm x", "rm x"}},
      {"env -S 'rm -f' x", {"env -S 'rm -f' x", "env -S rm -f x", "rm -f x"}},
      {"then rm x", {"then rm x", "rm x"}},
      {"eval 'ls; rm x'", {"eval 'ls; rm x'", "ls", "rm x"}},
      {"bash -e -o pipefail -c 'git push'",
       {"bash -e -o pipefail -c 'git push'", "bash -e -o pipefail -c git push", "git push"}},
      {"sh script.sh", {"sh script.sh"}},
      {"FOO=1", {"FOO=1"}},
      {"2>/dev/null", {"2>/dev/null"}},
      // git without its global options.
      {"git -C . push origin", {"git -C . push origin", "git push origin"}},
      {"git --no-pager -c a.b=c --git-dir=.git clean -fdx",
       {"git --no-pager -c a.b=c --git-dir=.git clean -fdx", "git clean -fdx"}},
      {"git -c core.pager=less log", {"git -c core.pager=less log", "#", "less", "git log"}},
      {"git -c alias.zz='!rm x' zz", {"git -c alias.zz='!rm x' zz", "git -c alias.zz=!rm x zz", "#", "rm x", "git zz"}},
      {"git --exec-path=/x status", {"git --exec-path=/x status", "#"}},
      // git runs the value as a command line: it is judged as one.
      {"GIT_EXTERNAL_DIFF=x git diff", {"GIT_EXTERNAL_DIFF=x git diff", "x", "git diff", "#"}},
      {"git bisect run rm x", {"git bisect run rm x", "rm x"}},
      {"git rebase -x 'rm x' main", {"git rebase -x 'rm x' main", "git rebase -x rm x main", "rm x"}},
      // Programs the text cannot name, and payloads judged on their own.
      {"\"$(echo rm)\" x", {"\"$(echo rm)\" x", "# x", "#"}},
      {"sh <<'EOF'", {"sh <<'EOF'", "sh", "#"}},
      {"sh -s", {"sh -s", "#"}},
      {"python3 -c 'print(1)'", {"python3 -c 'print(1)'", "python3 -c print(1)", "#"}},
      {"python3 x.py", {"python3 x.py"}},
      {"python3 --version", {"python3 --version"}},
      {"find . -exec rm {} \\;", {"find . -exec rm {} \\;", "find . -exec rm {} ;", "rm {}", "rm #"}},
      {"trap 'rm x' EXIT", {"trap 'rm x' EXIT", "trap rm x EXIT", "rm x"}},
      {"awk '{print $1}' f", {"awk '{print $1}' f", "awk {print $1} f"}},
      {"awk 'BEGIN{system(\"rm x\")}'", {"awk 'BEGIN{system(\"rm x\")}'", "awk BEGIN{system(\"rm x\")}", "rm x"}},
      {"builtin command rm x", {"builtin command rm x", "rm x"}},
      {"flock /tmp/l -c 'rm x'", {"flock /tmp/l -c 'rm x'", "flock /tmp/l -c rm x", "rm x"}},
      // A word counts by the value it settles to: the environment's, an unset variable's (empty).
      {"echo $HOME", {"echo $HOME", "echo " + home}},
      {"echo $(cat f)", {"echo $(cat f)", "echo #"}},
      {"echo $PAVIX_PROBE_UNSET", {"echo $PAVIX_PROBE_UNSET", "echo"}},
      {"[ -f x ]", {"[ -f x ]"}},
      // A program the analysis does not know is judged by its words: each may start a command.
      {"strace -f rm x", {"strace -f rm x", "rm x"}},
      // Options the analysis does not know could be any program.
      {"timeout --sig=KILL 5 rm x", {"timeout --sig=KILL 5 rm x", "rm x"}},
      {"timeout --sig KILL 5 rm x", {"timeout --sig KILL 5 rm x", "rm x"}},
      {"env --uns=A rm x", {"env --uns=A rm x", "rm x"}},
      {"flock --tim 1 .lk rm x", {"flock --tim 1 .lk rm x", "rm x"}},
      {"timeout --frob 5 rm x", {"timeout --frob 5 rm x", "#"}},
      {"./rm x", {"./rm x", "rm x"}},
      // Not there now, beside a command that may make it: any program.
      {"cp a b; ./rm x", {"cp a b; ./rm x", "cp a b", "./rm x", "#"}},
      {"/usr/lib/git-core/git-clean -fdx", {"/usr/lib/git-core/git-clean -fdx", "git clean -fdx"}},
      {"git-push origin", {"git-push origin", "git push origin"}},
      {"xargs git", {"xargs git", "git", "#"}},
      {"bash /dev/fd/3", {"bash /dev/fd/3", "#"}},
      {"sed 's/a/b/e' f", {"sed 's/a/b/e' f", "sed s/a/b/e f", "#"}},
      {"sed -e 's/a/b/w out' f", {"sed -e 's/a/b/w out' f", "sed -e s/a/b/w out f"}},
      {"tar --to-command='rm x' -xf a.tar",
       {"tar --to-command='rm x' -xf a.tar", "tar --to-command=rm x -xf a.tar", "#"}},
      {"tar xzf a.tgz", {"tar xzf a.tgz"}},
      {"git fetch --upload-p='rm x' origin",
       {"git fetch --upload-p='rm x' origin", "git fetch --upload-p=rm x origin", "#"}},
      {"test -v 'a[$(rm x)]'", {"test -v 'a[$(rm x)]'", "test -v a[$(rm x)]", "#"}},
      {"read 'a[$(rm x)]'", {"read 'a[$(rm x)]'", "read a[$(rm x)]", "#"}},
      {"let x=1", {"let x=1"}},
      {"let x=y", {"let x=y"}},
      {"y='a[$(rm x)]'; let x=y", {"y='a[$(rm x)]'; let x=y", "y='a[$(rm x)]'", "let x=y", "#"}},
      {"PS4='$(rm x)'", {"PS4='$(rm x)'", "#"}},
      {"hash -p /bin/rm zz", {"hash -p /bin/rm zz", "#"}},
      {"echo ${!a}", {"echo ${!a}", "#", "echo #"}},
      {"[[ $a -eq 1 ]]", {"[[ $a -eq 1 ]]", "[[ -eq 1 ]]"}},
      {"[[ $(cat f) -eq 1 ]]", {"[[ $(cat f) -eq 1 ]]", "[[ # -eq 1 ]]", "#"}},
      {"make all", {"make all"}},
      {"[ \"$(cat f)\" = b ]", {"[ \"$(cat f)\" = b ]", "[ $(cat f) = b ]", "[ # = b ]"}},
      {"[ \"$(cat f)\" \"$(cat g)\" ]", {"[ \"$(cat f)\" \"$(cat g)\" ]", "[ $(cat f) $(cat g) ]", "[ # # ]", "#"}},
      {"test -n \"$(cat f)\"", {"test -n \"$(cat f)\"", "test -n $(cat f)", "test -n #"}},
      // make runs CC as a command line.
      {"make CC=rm", {"make CC=rm", "rm"}},
      {"make CFLAGS='$(shell rm x)'", {"make CFLAGS='$(shell rm x)'", "make CFLAGS=$(shell rm x)", "#"}},
      {"make -j$(nproc) PREFIX=/tmp/x", {"make -j$(nproc) PREFIX=/tmp/x", "make -j# PREFIX=/tmp/x", "/tmp/x", "x"}},
      {"npm test", {"npm test", "test"}},
      {"npm exec rm x", {"npm exec rm x", "rm x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> forms = bash_command_forms(c.command);
    for (auto& f : forms) std::replace(f.begin(), f.end(), kUnknownText, '#');
    // Whole lists are compared, so an extra, missing, repeated or reordered form fails the row. A
    // needless "#" fails too, because it would make a harmless command count as any program.
    EXPECT_EQ(forms, c.expected) << c.command;
  }
}

// A scanner that calls itself once per level without a limit would run out of stack on 200000 open
// parentheses. What comes back is not examined beyond being non-empty, because the point is that
// the call returns at all.
TEST(BashSplit, DeepNestingDoesNotExhaustTheStack) {
  std::string line(200000, '(');
  line += "rm x";
  auto out = bash_split_commands(line);
  ASSERT_FALSE(out.empty());
  std::string back = "echo " + std::string(100000, '`');
  EXPECT_FALSE(bash_split_commands(back).empty());
}

// bash_words is the simple cutter: it splits at white space even inside quotes, so `echo 'a b'`
// gives "'a" and "b'". It then strips the quotes that surround a word, nested pairs included, so
// `"'x'"` becomes x. A no-break space separates words as well.
TEST(BashWords, QuotesAndWrappers) {
  EXPECT_EQ(bash_words("echo 'a b'"), (Strings{"echo", "'a", "b'"}));
  EXPECT_EQ(bash_words("cat \"'x'\"  y\u00a0z"), (Strings{"cat", "x", "y", "z"}));
  struct Case {
    std::string line;
    Strings expected;
  };
  // Skipping stops at the first word it does not recognise, and options of a wrapper are such
  // words. `nice -n 5 make` therefore yields a tail starting at "-n", and `timeout -s KILL ..`
  // stays whole because no duration follows directly. A lone `timeout` is kept too.
  const Case cases[] = {
      {"sudo rm -rf x", {"rm", "-rf", "x"}},
      {"FOO=1 BAR=2 make", {"make"}},
      {"timeout 10 curl x", {"curl", "x"}},
      {"timeout -s KILL 10 curl x", {"timeout", "-s", "KILL", "10", "curl", "x"}},
      {"env A=1 B=2 ls", {"ls"}},
      {"sudo nohup time make all", {"make", "all"}},
      {"nice -n 5 make", {"-n", "5", "make"}},
      {"=x ls", {"=x", "ls"}},
      {"timeout", {"timeout"}},
  };
  for (const auto& c : cases) {
    // The words need a variable of their own: the tail is a span into this vector and would dangle
    // if it were made from a temporary.
    Strings words = bash_words(c.line);
    auto tail = bash_skip_wrappers(words);
    EXPECT_EQ(Strings(tail.begin(), tail.end()), c.expected) << c.line;
  }
  // A digit may come first in the name here, while a "-" is refused at the start and anywhere else
  // in it.
  EXPECT_TRUE(is_env_assignment("1A=x"));
  EXPECT_FALSE(is_env_assignment("-A=x"));
  EXPECT_FALSE(is_env_assignment("A-B=x"));
}

// A reference scan of shell quoting: true when `s` has, outside single quotes and not escaped,
// a "$" or backquote (also inside double quotes), or a line break outside all quotes.
bool has_live_expansion_or_break(const std::string& s) {
  // At most one of the two flags is true at a time, since a quote opens only while both are false.
  // Within one kind of quotes the other kind is plain text.
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Must come before the backslash test, because a backslash has no meaning inside single
    // quotes: in `'\'` the second quote closes the text.
    if (in_single) {
      if (c == '\'') in_single = false;
      continue;
    }
    // Shared by unquoted and double-quoted text: the next byte is skipped, so `\$` and `\"` have
    // no effect. A backslash before a line break counts as a break even so. At the end of the
    // string the extra step simply ends the loop.
    if (c == '\\') {
      if (i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) return true;
      ++i;
      continue;
    }
    if (in_double) {
      if (c == '"') in_double = false;
      // A line break inside double quotes is passed over, but an expansion there still counts:
      // `"$x"` gives true and `'$x'` gives false.
      if (c == '$' || c == '`') return true;
      continue;
    }
    if (c == '\'') in_single = true;
    if (c == '"') in_double = true;
    if (c == '$' || c == '`' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// The check against the reference scan goes one way only. A line accepted as read-only must hold
// no live expansion or break, while a refused line may be perfectly harmless. Two rounds are run,
// one with arbitrary mixtures and one with lines likely to be accepted.
TEST(ShellFuzz, SplitterAndClassifiersRunCleanAndStayConservative) {
  // Whole tokens rather than random bytes, so that quotes, substitutions and here-documents are
  // often opened, nested and left unclosed. Some pieces are not ASCII, and one byte is not valid
  // UTF-8, since command lines may hold either.
  static const char* kPieces[] = {"ls",
                                  " ",
                                  "-la",
                                  "git",
                                  "status",
                                  "log",
                                  "--oneline",
                                  "cat",
                                  "a.txt",
                                  "|",
                                  "||",
                                  "&",
                                  "&&",
                                  ";",
                                  "\n",
                                  "\r",
                                  "\\",
                                  "'",
                                  "\"",
                                  "$",
                                  "$(",
                                  "${",
                                  "`",
                                  "(",
                                  ")",
                                  "{",
                                  "}",
                                  ">",
                                  ">>",
                                  "2>&1",
                                  "/dev/null",
                                  "rm -rf /",
                                  "/tmp/",
                                  "..",
                                  "~",
                                  "*",
                                  "?",
                                  "=",
                                  "#",
                                  "%",
                                  "\xC3\xA9",
                                  "\xFF",
                                  "\t",
                                  "echo",
                                  "-n",
                                  "5",
                                  "find",
                                  "-name",
                                  "x=1",
                                  "sudo",
                                  "timeout",
                                  "env",
                                  "\xE2\x80\x83",
                                  "<<",
                                  "EOF",
                                  "<<<",
                                  "$'",
                                  "$((",
                                  "case",
                                  "eval",
                                  "sh -c",
                                  "xargs",
                                  "-S",
                                  "[",
                                  "]",
                                  "&>",
                                  ">&"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  // A length of zero is allowed, so the empty line is among the inputs.
  std::uniform_int_distribution<int> len(0, 24);
  const std::vector<std::string> roots{"/w/extra"};
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += kPieces[pick(rng)];
    auto parts = bash_split_commands(s);
    // Each reported command is fed on to the word splitter, the wrapper skipping and the command
    // forms, the way callers chain them. Where a result is dropped, the check is only that the
    // call returns on any input.
    for (const auto& p : parts) {
      ASSERT_FALSE(p.empty());
      (void)bash_skip_wrappers(bash_words(p));
      for (const auto& form : bash_command_forms(p)) ASSERT_FALSE(form.empty());
    }
    (void)bash_risk_classify(s);
    (void)analyze_shell_paths(s, "/w/proj", roots);
    bool ro = is_read_only_command(s);
    if (ro) {
      ++accepted;
      EXPECT_FALSE(has_live_expansion_or_break(s)) << "accepted: " << s;
    }
  }
  // Guards the check in the loop, which would hold trivially if no line were ever accepted.
  EXPECT_GT(accepted, 0);

  // Lines that start like read-only commands, so that many are accepted and the quoting rules
  // are exercised where it matters.
  static const char* kHeads[] = {"echo ", "cat ", "ls ", "grep x ", "git log ", "wc -l "};
  // Chiefly characters that change how a line is read, so that quotes often surround or just miss
  // a "$" or a backquote. After the head "echo ", the pieces ', $ and ' make a line that may be
  // accepted, while ", $ and " make one that must be refused.
  static const char* kTail[] = {"a", " ",  "'", "\"", "$", "`", "\n", "\r",        "\\",   "b", "-n",
                                "|", "wc", "(", ")",  "{", "}", ">",  "/dev/null", "2>&1", "#", "~"};
  std::uniform_int_distribution<std::size_t> head(0, std::size(kHeads) - 1);
  std::uniform_int_distribution<std::size_t> tail(0, std::size(kTail) - 1);
  int biased_accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = kHeads[head(rng)];
    // Halving the drawn length gives 0 to 12 pieces. Short tails leave more lines with balanced
    // quotes, and so more that can be accepted.
    for (int n = len(rng) / 2; n > 0; --n) s += kTail[tail(rng)];
    (void)bash_split_commands(s);
    if (is_read_only_command(s)) {
      ++biased_accepted;
      EXPECT_FALSE(has_live_expansion_or_break(s)) << "accepted: " << s;
    }
  }
  // More than 5% of the 20000 lines must be accepted. A classifier that became much stricter would
  // fail here instead of quietly leaving the quoting check with little to test.
  EXPECT_GT(biased_accepted, 1000);
}

}  // namespace
}  // namespace tevra::permissions
