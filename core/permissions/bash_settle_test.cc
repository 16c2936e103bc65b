// The settled core: each row of kSettledCore settles exactly, and what lies outside it is unknown
// from where it stands on (a word stays as written, a folder is not settled, code bash evaluates
// is named).
#include "core/permissions/bash_settle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/permissions/shell_text.h"
#include "core/permissions/shell_trace_testing.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// Each way the last command of `line` settles, its words joined by "|", a word the core does not
// settle marked "?".
std::vector<std::string> ways(const std::string& line, const std::string& cwd) {
  const ShellSettling settling(line, cwd);
  if (settling.commands().empty()) return {"<none>"};
  std::vector<std::string> out;
  for (const std::vector<ShellWord>& way : settling.commands().back().ways) {
    std::string joined;
    for (const ShellWord& w : way) {
      if (!joined.empty()) joined += "|";
      joined += (w.expands && !settled_word(w)) ? "?" + w.text : w.text;
    }
    out.push_back(joined);
  }
  return out;
}

TEST(ShellSettling, TheCoreSettlesAndTheRestIsUnknown) {
  const tevra::testing::ScopedEnv home("HOME", "/home/ann");
  const tevra::testing::ScopedEnv set("PAVIX_SETTLE_SET", "a b");
  const tevra::testing::ScopedEnv unset("PAVIX_SETTLE_UNSET", std::nullopt);
  struct Case {
    std::string line;
    std::vector<std::string> ways;
  };
  const Case cases[] = {
      // Literal text, quotes and escapes; an unset variable is empty, glued to a word or alone.
      {"r''m x", {"rm|x"}},
      {"r\\m $'\\x78'", {"rm|x"}},
      {"rm$PAVIX_SETTLE_UNSET x", {"rm|x"}},
      {"rm x $PAVIX_SETTLE_UNSET", {"rm|x"}},
      {"rm \"$PAVIX_SETTLE_UNSET\"", {"rm|"}},
      // The environment's value, split at blanks unless quoted.
      {"echo $PAVIX_SETTLE_SET", {"echo|a|b"}},
      {"echo \"$PAVIX_SETTLE_SET\"", {"echo|a b"}},
      // A plain assignment earlier on the same level, settled itself.
      {"X=r; ${X}m x", {"rm|x"}},
      {"X=r; Y=${X}m; $Y x", {"rm|x"}},
      {"X=r; X=${X}m; $X x", {"rm|x"}},
      {"X=rm && $X x", {"rm|x"}},
      // A for loop's list: its variable is each word in the body.
      {"for p in rm ls; do $p x; done", {"rm|x", "ls|x"}},
      // "~", braces, $(pwd) and $PWD where the folder is settled.
      {"cat ~/.pavix/config.toml", {"cat|/home/ann/.pavix/config.toml"}},
      {"cmake -E env {rm,x}", {"cmake|-E|env|rm|x"}},
      {"echo {1..3}", {"echo|1|2|3"}},
      {"cd /usr && ls $(pwd)/a $PWD", {"ls|/usr/a|/usr"}},
      {"ls `pwd`", {"ls|/w/proj"}},
      // Digits whatever the line holds stay as written, and count as settled.
      {"make -j$(nproc) $$ $((2+3))", {"make|-j$(nproc)|$$|$((2+3))"}},
      // Outside the core: unknown.
      {"$(echo rm) x", {"?$(echo rm)|x"}},
      {"read -r X; $X x", {"?$X|x"}},
      {"export X=rm; $X x", {"?$X|x"}},
      {"true && X=rm; $X x", {"?$X|x"}},
      {"false || X=rm; $X x", {"?$X|x"}},
      {"(X=rm); $X x", {"x"}},
      {"X=a | X=rm; $X x", {"x"}},
      {"if true; then X=rm; fi; $X x", {"?$X|x"}},
      {"source env.sh; rm$PAVIX_SETTLE_UNSET x", {"?rm$PAVIX_SETTLE_UNSET|x"}},
      {"echo \"$1\" ${X:-y} $! $@", {"echo|?$1|?${X:-y}|?$!|?$@"}},
      {"echo $RANDOM $BASH_VERSION", {"echo|?$RANDOM|?$BASH_VERSION"}},
      {"declare -l c=RM; $c x", {"?$c|x"}},
      {"printf -v c rm; $c x", {"?$c|x"}},
      {"env c=rm true; $c x", {"x"}},
      {"c=rm true; $c x", {"?$c|x"}},
      {"echo $((0-1))rf", {"echo|?$((0-1))rf"}},
      {"r$(date +)m x", {"?r$(date +)m|x"}},
      {"echo ~root ~+ ~-", {"echo|?~root|?~+|?~-"}},
      // IFS touched in any way: every unquoted expansion after it is unknown.
      {"IFS=:; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {"unset IFS; echo $PAVIX_SETTLE_SET \"$PAVIX_SETTLE_SET\"", {"echo|?$PAVIX_SETTLE_SET|a b"}},
      {"read -r IFS <<< z; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {": ${IFS:=z}; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {"exec {IFS}<x; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ways(c.line, "/w/proj"), c.ways) << c.line;
}

// The folder moves only at `cd DIR &&` with DIR settled and existing, for what && joins to it;
// any other change of folder leaves it unknown, in subshells, pipelines and the background not
// at all.
TEST(ShellSettling, FolderMovesOnlyAtCdJoinedByAnd) {
  const tevra::testing::ScopedEnv cdpath("CDPATH", std::nullopt);
  tevra::testing::TempDir root("pavix-settle");
  const std::string proj = fs::canonical(root.path()).string();
  fs::create_directories(root.path() / "build");
  tevra::testing::write_file(root.path() / "proj-file", "");
  const tevra::testing::ScopedEnv home("HOME", proj + "/build");
  struct Case {
    std::string line;
    std::string command;  // the last command of the line spelled so
    std::string folder;   // "" for one not settled
  };
  const Case cases[] = {
      {"cd build && cmake ..", "cmake ..", proj + "/build"},
      {"cd build && make && cmake ..", "cmake ..", proj + "/build"},
      {"cd /usr && cd bin && ls", "ls", "/usr/bin"},
      {"cd && ls", "ls", proj + "/build"},  // HOME
      {"(cd build && cmake ..) && ls", "ls", proj},
      {"cd build | cat; ls", "ls", proj},
      {"cd build & ls", "ls", proj},
      {"(cd /usr); ls", "ls", proj},
      {"cd build; cmake ..", "cmake ..", ""},
      {"cd build || exit 1; cmake ..", "cmake ..", ""},
      {"cd build && make; ls", "ls", ""},
      {"cd /nonexistent 2>/dev/null; ls", "ls", ""},
      {"cd /nonexistent && ls", "ls", "/nonexistent"},
      {"mkdir -p out && cd out && ls", "ls", proj + "/out"},
      {"cd proj-file && ls", "ls", ""},  // no folder: cd fails, and ls does not run
      {"cd /usr || ls", "ls", proj},
      {"if false; then cd /usr; fi; ls", "ls", ""},
      {"cd \"$(mktemp -d)\" && ls", "ls", ""},
      {"cd - && ls", "ls", ""},
      {"cd -P /usr && ls", "ls", ""},
      {"CDPATH=/ cd usr && ls", "ls", ""},
      {"pushd /usr && ls", "ls", ""},
      {"eval cd /usr && ls", "ls", ""},
      {"cd() { builtin cd /usr; }; cd /tmp && ls", "ls", ""},
      {"$(echo cd) /usr && ls", "ls", ""},
      {"f() { :; }; f; ls", "ls", ""},
      {"for d in a b; do cd /usr && ls; done; ls", "ls", ""},
  };
  for (const Case& c : cases) {
    const ShellSettling settling(c.line, proj);
    std::vector<std::string> folders;
    for (const SettledCommand& s : settling.commands()) {
      if (s.written == c.command) folders.push_back(s.folder);
    }
    ASSERT_FALSE(folders.empty()) << c.line;
    EXPECT_EQ(folders.back(), c.folder) << c.line;
  }
}

// Every name inside any arithmetic context whose value is not a number is code bash evaluates.
TEST(ShellSettling, ArithmeticNamesAreCodeUnlessNumbers) {
  struct Case {
    std::string line;
    bool code;
  };
  const Case cases[] = {
      {"((y=x+1))", false},
      {"x=5; ((y=x+1)); echo $((y*2))", false},
      {"for ((i=0; i<3; i++)); do echo $i; done", false},
      {"x='a[$(rm vk)]'; ((y=x+1))", true},
      {"x='a[$(rm vk)]'; echo $((x))", true},
      {"x='a[$(rm vk)]'; for ((i=x; i<1; i++)); do :; done", true},
      {"x='a[$(rm vk)]'; let y=x", true},
      {"x='a[$(rm vk)]'; [[ $x -eq 1 ]]", true},
      {"read -r n; echo $((n+1))", true},
      {"echo $((a[1]))", true},
      {"echo ${!x} ${x@P} ${a[$i]}", true},
      {"declare -i n; n=x", false},
      {"declare -i n; n='a[$(rm vk)]'", true},
      {"echo $((16#ff + 0x1f))", false},
      {"n=$(nproc); make -j$((n+1))", false},
  };
  for (const Case& c : cases) {
    const ShellSettling settling(c.line, "/w/proj");
    EXPECT_EQ(!settling.code().empty(), c.code) << c.line;
  }
}

// Globs are expanded only where a path is read (a loop's list among them); a value a glob gave is
// a pattern where a program is named.
TEST(ShellSettling, GlobsWhereAPathIsRead) {
  tevra::testing::TempDir root("pavix-settle");
  const std::string cwd = fs::canonical(root.path()).string();
  tevra::testing::write_file(root.path() / "a.c", "");
  tevra::testing::write_file(root.path() / "b.c", "");
  const ShellSettling loop("for f in *.c; do gcc -c \"$f\"; done", cwd);
  ASSERT_EQ(loop.commands().size(), 1u);
  std::vector<std::string> seen;
  for (const auto& way : loop.commands()[0].ways) seen.push_back(way.back().text);
  EXPECT_EQ(seen, (std::vector<std::string>{"a.c", "b.c"}));
  const ShellSettling as_program("for p in /usr/bin/r?; do $p x; done", cwd);
  for (const auto& way : as_program.commands()[0].ways) {
    EXPECT_TRUE(way.front().globs || way.front().expands) << way.front().text;
  }
  ShellWord glob;
  glob.text = glob.shape = "*.c";
  glob.quoting = "uuu";
  glob.globs = true;
  const auto names = loop.expand_glob(glob, cwd);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), 2u);
  glob.text = glob.shape = "@(a).c";
  glob.quoting = std::string(glob.text.size(), 'u');
  EXPECT_FALSE(loop.expand_glob(glob, cwd).has_value());
}

// A name the line itself may make: named by another command of the line, or below a folder a
// command that holds a program names.
TEST(ShellSettling, NamesTheLineMakes) {
  tevra::testing::TempDir root("pavix-settle");
  const std::string cwd = fs::canonical(root.path()).string();
  EXPECT_TRUE(ShellSettling("ln -s /usr/bin/rm zz; ./zz x", cwd).made_here("./zz", cwd, true));
  EXPECT_TRUE(ShellSettling("cp /usr/bin/perl pl && ./pl x", cwd).made_here("./pl", cwd, true));
  EXPECT_TRUE(ShellSettling("cat /usr/bin/rm > zz; ./zz x", cwd).made_here("./zz", cwd, true));
  EXPECT_TRUE(ShellSettling("cp /usr/bin/rm bin/ && bin/rm x", cwd).made_here("bin/rm", cwd, true));
  EXPECT_TRUE(ShellSettling("base64 -d <<< x > yy; ./yy x", cwd).made_here("./yy", cwd, true));
  EXPECT_TRUE(ShellSettling("cp \"$(command -v rm)\" \"$(cat d)\"; ./yy x", cwd).made_here("./yy", cwd, true));
  EXPECT_FALSE(ShellSettling("./configure && make", cwd).made_here("./configure", cwd, true));
  EXPECT_FALSE(ShellSettling("ls /usr/bin | grep py", cwd).made_here("grep", cwd, true));
}

TEST(ShellSettling, RepositoryValues) {
  tevra::testing::TempDir root("pavix-settle");
  const std::string cwd = fs::canonical(root.path()).string();
  fs::create_directories(root.path() / ".git" / "refs" / "heads");
  fs::create_directories(root.path() / "src");
  tevra::testing::write_file(root.path() / ".git" / "HEAD", "ref: refs/heads/feature/x\n");
  const std::string src = cwd + "/src";
  const ShellSettling top("cd \"$(git rev-parse --show-toplevel)\" && git status", src);
  EXPECT_EQ(top.commands().back().folder, cwd);
  EXPECT_EQ(ways("gh pr view $(git branch --show-current)", src), std::vector<std::string>{"gh|pr|view|feature/x"});
  // A git command that only reads, wherever -C points it, changes nothing these values come from;
  // one that may write does.
  EXPECT_EQ(ways("git -C \"$(git rev-parse --show-toplevel)\" --no-pager log -5", src),
            std::vector<std::string>{"git|-C|" + cwd + "|--no-pager|log|-5"});
  EXPECT_EQ(ways("git -C 'a b' -c x.y=1 status; echo $(git branch --show-current)", src).back(), "echo|feature/x");
  EXPECT_NE(ways("git -C 'a b' checkout main; echo $(git branch --show-current)", src).back(), "echo|feature/x");
  tevra::testing::write_file(root.path() / ".git" / "HEAD", "0123456789012345678901234567890123456789\n");
  EXPECT_EQ(ways("echo $(git rev-parse --abbrev-ref HEAD)", src), std::vector<std::string>{"echo|HEAD"});
}

// $(basename ...) settles to what the real basename prints, for names of every shape; an option,
// a word it cannot settle or a function of that name leaves it unknown.
TEST(ShellSettling, BaseNamesAsBasenamePrintsThem) {
  const std::vector<std::string> names = {"src/main.c", "main.c", "/",      "//", "///a//", "a/b/",      "",
                                          ".c",         "a.c.c",  "dir/.c", ".",  "..",     "a b/c d.c", "x/y/z"};
  const std::vector<std::string> suffixes = {"", ".c", "c", "main.c", "/", "b"};
  for (const std::string& name : names) {
    for (const std::string& suffix : suffixes) {
      const std::string line = "N='" + name + "'; S='" + suffix + "'; printf '<%s>' \"$(basename \"$N\"" +
                               (suffix.empty() ? std::string() : " \"$S\"") + ")\"";
      SCOPED_TRACE(line);
      const std::string real = permissions::testing::captured_output({"bash", "-c", line});
      const std::vector<std::string> settled = ways(line, "/");
      ASSERT_EQ(settled.size(), 1u);
      EXPECT_EQ("printf|<%s>|" + real.substr(1, real.size() - 2), settled[0]);
    }
  }
  EXPECT_EQ(ways("for f in a/x.c b/y.c; do gcc -o $(basename \"$f\" .c).o; done", "/"),
            (std::vector<std::string>{"gcc|-o|x.o", "gcc|-o|y.o"}));
  EXPECT_EQ(ways("echo $(basename -a x y)", "/"), std::vector<std::string>{"echo|?$(basename -a x y)"});
  EXPECT_EQ(ways("N=-s; echo $(basename \"$N\")", "/"), std::vector<std::string>{"echo|?$(basename \"$N\")"});
  EXPECT_EQ(ways("echo $(basename $(cat f))", "/"), std::vector<std::string>{"echo|?$(basename $(cat f))"});
  EXPECT_EQ(ways("basename() { rm x; }; echo $(basename a/b)", "/"), std::vector<std::string>{"echo|?$(basename a/b)"});
}

// Tracing expands PS4 before each traced command: set -x leaves names settled only while PS4
// holds no expansion.
TEST(ShellSettling, TracingKeepsNamesWhilePs4HoldsNoExpansion) {
  const auto names_kept = [](const std::string& line) {
    const ShellSettling settling(line, "/");
    return !settling.commands().back().names_lost;
  };
  {
    const tevra::testing::ScopedEnv ps4("PS4", std::nullopt);
    EXPECT_TRUE(names_kept("set -x; make -n"));
    EXPECT_TRUE(names_kept("set -o xtrace; make -n"));
    EXPECT_TRUE(names_kept("set -ex; make -n"));
    EXPECT_FALSE(names_kept("PS4='$(rm x)'; set -x; make -n"));
    EXPECT_FALSE(names_kept("declare PS4; set -x; make -n"));
  }
  {
    const tevra::testing::ScopedEnv ps4("PS4", "+ ");
    EXPECT_TRUE(names_kept("set -x; make -n"));
  }
  for (const char* held : {"$(rm x) ", "`rm x`", "\\$(rm x)", "${x}"}) {
    const tevra::testing::ScopedEnv ps4("PS4", held);
    EXPECT_FALSE(names_kept("set -x; make -n")) << held;
  }
}

TEST(ShellSettling, ProcessFilesCouldBeAnyFile) {
  // Read as written: a ".." after a process's folder is the folder above the process's own.
  for (const char* path :
       {"/proc/123/root/etc/x", "/proc/self/cwd/x", "/proc/1/cwd", "/proc/42/fd/3", "/proc/42/task/43/root/x",
        "/proc/self/map_files/x", "/proc/self/cwd/../.pavix/secrets.env", "/proc/thread-self/cwd/./../x",
        "//proc/self/exe", "/./proc/1/fdinfo/2", "/proc/self/../1/cwd", "/usr/../proc/self/root/x",
        "/dev/fd/../cwd/../.pavix/secrets.env", "/dev//fd/./../root/x", "/dev/fd/3/../x", "/dev/stdin/../../cwd"}) {
    EXPECT_TRUE(through_process_files(path)) << path;
  }
  for (const char* path : {"/proc/cpuinfo", "/proc/self/status", "/dev/fd/3", "/dev/fd", "/etc/passwd", "/w/proc/x"}) {
    EXPECT_FALSE(through_process_files(path)) << path;
  }
}

// The parser follows every compound command; what bash would refuse, or the parser cannot follow,
// is uncertain.
TEST(ShellSettling, ParsesEveryCompoundCommand) {
  const char* followed[] = {
      "if a; then b; elif c; then d; else e; fi",
      "while a; do b; done; until a; do b; done",
      "for x in a b; do echo $x; done; for ((i=0;i<2;i++)); do :; done; select x in a; do break; done",
      "case $x in a|b) c;; (d) e;& *) f;;& esac",
      "f() { a; }; function g { b; }; function h() ( c )",
      "coproc NAME { cat; }; coproc cat",
      "[[ -f x && ( $y =~ ^(a|b)$ ) ]] && echo y",
      "((x++)); echo $((x)) $[x+1]",
      "cat <<EOF\n$(date)\nEOF\necho done",
      "a=(1 2 3); b[1]=x; echo ${a[@]}",
      "{ a; b; } > out 2>&1; ( c ) | d |& e",
      "! time -p a && b || c &",
      "echo @(a|b) !(c) x=<(true)",
  };
  for (const char* line : followed) EXPECT_FALSE(ShellSettling(line, "/w/proj").uncertain()) << line;
  for (const char* line : {"echo 'x", "if a; then b", "echo $(", "case x in", "a &&", "fi"}) {
    EXPECT_TRUE(ShellSettling(line, "/w/proj").uncertain()) << line;
  }
  // The commands a line runs, substitutions and bodies among them.
  const ShellSettling s("for f in $(ls); do [ -f \"$f\" ] && cat \"$f\" | wc -l; done", "/w/proj");
  std::vector<std::string> written;
  for (const SettledCommand& c : s.commands()) written.push_back(c.written);
  EXPECT_EQ(written, (std::vector<std::string>{"ls", "[ -f \"$f\" ]", "cat \"$f\"", "wc -l"}));
}

}  // namespace
}  // namespace tevra::permissions

// The README repeats the core's table row for row: what users read is what the analysis settles.
TEST(ShellSettling, TheReadmeHoldsTheCoreTable) {
  std::ifstream in(tevra::testing::source_path("README.md"));
  ASSERT_TRUE(in) << "README.md";
  auto bare = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '`' && c != ' ') out.push_back(c);
    }
    return out;
  };
  std::set<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("| ")) rows.insert(bare(line));
  }
  ASSERT_FALSE(tevra::permissions::settled_core().empty());
  for (const tevra::permissions::SettledRow& row : tevra::permissions::settled_core()) {
    const std::string want = "|" + bare(row.what) + "|" + bare(row.settles) + "|";
    EXPECT_TRUE(rows.contains(want)) << "the README's table lacks the row: " << row.what << " | " << row.settles;
  }
}
