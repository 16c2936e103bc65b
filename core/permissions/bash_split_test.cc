#include "core/permissions/bash_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_risk.h"
#include "core/permissions/path_check.h"
#include "core/permissions/readonly_bash.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

using Strings = std::vector<std::string>;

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
      // Here-document bodies are data, not commands; unquoted ones are searched for expansions.
      {"cat <<'EOF'\nrm x $(y)\nEOF\nls", {"cat <<'EOF'", "ls"}},
      {"cat <<EOF | wc\nrm $(y)\nEOF\nls", {"cat <<EOF", "wc", "y", "ls"}},
      {"cat <<-EOF\n\tbody\n\tEOF\nls", {"cat <<-EOF", "ls"}},
      {"git commit -m \"$(cat <<'EOF'\nfix: it's done\nEOF\n)\"", {"cat <<'EOF'", "git commit -m \"$(cat <<'EOF'\nfix: it's done\nEOF\n)\""}},
      {"echo $((1 << 2))\nls", {"echo", "1 << 2", "ls"}},
      // Comments are not scanned; a "#" inside a word is no comment.
      {"ls # it's $(x)\npwd", {"ls # it's $(x)", "pwd"}},
      {"echo a#$(b)", {"echo a#", "b"}},
      // A ")" that closes nothing ends a command (case patterns).
      {"case $x in a) rm y;; esac", {"case $x in a", "rm y", "esac"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bash_split_commands(c.line), c.expected) << c.line;
  }
}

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
      {"echo $(case x in a) y;; esac)", true},
      {"echo $(if true; then case x in a) y;; esac; fi)", true},
      {"case x in a) y;; esac", false},
      {"cat <<EOF $(echo\n)\nbody\nEOF", true},
      {"echo $(( 1 <<\n2 ))", true},
      {std::string(200, '(') + "x" + std::string(200, ')'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_split(c.line).uncertain, c.uncertain) << c.line;
}

// Every line of the table runs its inner command under the real bash, and the splitter finds
// that command (or says it cannot be sure).
TEST(BashSplit, FindsEveryCommandBashRuns) {
  tevra::testing::TempDir dir("pavix-split");
  for (const auto& c : testing::hidden_substitutions("touch f")) {
    SCOPED_TRACE(c.name + ": " + c.line);
    std::filesystem::remove(dir / "f");
    platform::SpawnOptions options;
    options.argv = {"bash", "-c", c.line};
    options.cwd = dir.path();
    auto child = platform::Child::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    auto status = child->wait(std::chrono::seconds(20));
    if (!status) {
      child->kill_group();
      FAIL() << "bash did not finish within 20 s";
    }
    // A process substitution may still be running when bash has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dir / "f") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "f")) << "bash did not run the inner command within 10 s";

    const BashSplit split = bash_split(c.line);
    EXPECT_EQ(split.uncertain, c.uncertain);
    if (!c.uncertain) {
      EXPECT_NE(std::find(split.commands.begin(), split.commands.end(), "touch f"), split.commands.end())
          << ::testing::PrintToString(split.commands);
    }
  }
}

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

TEST(BashCommandForms, TheCommandBashRuns) {
  struct Case {
    std::string command;
    Strings expected;
  };
  const Case cases[] = {
      {"ls -la", {"ls -la"}},
      {"command rm x", {"command rm x", "rm x"}},
      {"/bin/rm -rf x", {"/bin/rm -rf x", "rm -rf x"}},
      {"FOO=1 BAR+=2 A[3]=4 rm x", {"FOO=1 BAR+=2 A[3]=4 rm x", "rm x"}},
      {"sudo -u root env -i A=1 nice -n 5 nohup time -p xargs -0 -n 1 rm", {"sudo -u root env -i A=1 nice -n 5 nohup time -p xargs -0 -n 1 rm", "rm"}},
      {"timeout -k 5 10 /usr/bin/git push", {"timeout -k 5 10 /usr/bin/git push", "git push"}},
      {"exec -a name rm x", {"exec -a name rm x", "rm x"}},
      {"env -S 'rm -f' x", {"env -S 'rm -f' x", "rm -f x"}},
      {"then rm x", {"then rm x", "rm x"}},
      {"eval 'ls; rm x'", {"eval 'ls; rm x'", "ls", "rm x"}},
      {"bash -e -o pipefail -c 'git push'", {"bash -e -o pipefail -c 'git push'", "git push", "bash -e -o pipefail -c git push"}},
      {"sh script.sh", {"sh script.sh"}},
      {"FOO=1", {"FOO=1"}},
      {"2>/dev/null", {"2>/dev/null"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash_command_forms(c.command), c.expected) << c.command;
}

TEST(BashSplit, DeepNestingDoesNotExhaustTheStack) {
  std::string line(200000, '(');
  line += "rm x";
  auto out = bash_split_commands(line);
  ASSERT_FALSE(out.empty());
  std::string back = "echo " + std::string(100000, '`');
  EXPECT_FALSE(bash_split_commands(back).empty());
}

TEST(BashWords, QuotesAndWrappers) {
  EXPECT_EQ(bash_words("echo 'a b'"), (Strings{"echo", "'a", "b'"}));
  EXPECT_EQ(bash_words("cat \"'x'\"  y\u00a0z"), (Strings{"cat", "x", "y", "z"}));
  struct Case {
    std::string line;
    Strings expected;
  };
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
    Strings words = bash_words(c.line);
    auto tail = bash_skip_wrappers(words);
    EXPECT_EQ(Strings(tail.begin(), tail.end()), c.expected) << c.line;
  }
  EXPECT_TRUE(is_env_assignment("1A=x"));
  EXPECT_FALSE(is_env_assignment("-A=x"));
  EXPECT_FALSE(is_env_assignment("A-B=x"));
}

// A reference scan of shell quoting: true when `s` has, outside single quotes and not escaped,
// a "$" or backquote (also inside double quotes), or a line break outside all quotes.
bool has_live_expansion_or_break(const std::string& s) {
  bool in_single = false;
  bool in_double = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_single) {
      if (c == '\'') in_single = false;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) return true;
      ++i;
      continue;
    }
    if (in_double) {
      if (c == '"') in_double = false;
      if (c == '$' || c == '`') return true;
      continue;
    }
    if (c == '\'') in_single = true;
    if (c == '"') in_double = true;
    if (c == '$' || c == '`' || c == '\n' || c == '\r') return true;
  }
  return false;
}

TEST(ShellFuzz, SplitterAndClassifiersRunCleanAndStayConservative) {
  static const char* kPieces[] = {
      "ls", " ", "-la", "git", "status", "log", "--oneline", "cat", "a.txt", "|", "||", "&", "&&", ";", "\n",
      "\r", "\\", "'", "\"", "$", "$(", "${", "`", "(", ")", "{", "}", ">", ">>", "2>&1", "/dev/null",
      "rm -rf /", "/tmp/", "..", "~", "*", "?", "=", "#", "%", "\xC3\xA9", "\xFF", "\t", "echo", "-n", "5",
      "find", "-name", "x=1", "sudo", "timeout", "env", "\xE2\x80\x83", "<<", "EOF", "<<<", "$'", "$((",
      "case", "eval", "sh -c", "xargs", "-S", "[", "]", "&>", ">&"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> len(0, 24);
  const std::vector<std::string> roots{"/w/extra"};
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += kPieces[pick(rng)];
    auto parts = bash_split_commands(s);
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
  EXPECT_GT(accepted, 0);

  // Lines that start like read-only commands, so that many are accepted and the quoting rules
  // are exercised where it matters.
  static const char* kHeads[] = {"echo ", "cat ", "ls ", "grep x ", "git log ", "wc -l "};
  static const char* kTail[] = {"a", " ", "'", "\"", "$", "`", "\n", "\r", "\\", "b", "-n", "|", "wc", "(", ")",
                                "{", "}", ">", "/dev/null", "2>&1", "#", "~"};
  std::uniform_int_distribution<std::size_t> head(0, std::size(kHeads) - 1);
  std::uniform_int_distribution<std::size_t> tail(0, std::size(kTail) - 1);
  int biased_accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = kHeads[head(rng)];
    for (int n = len(rng) / 2; n > 0; --n) s += kTail[tail(rng)];
    (void)bash_split_commands(s);
    if (is_read_only_command(s)) {
      ++biased_accepted;
      EXPECT_FALSE(has_live_expansion_or_break(s)) << "accepted: " << s;
    }
  }
  EXPECT_GT(biased_accepted, 1000);
}

}  // namespace
}  // namespace tevra::permissions
