// The settling step: each word counts by the value bash gives it (literal text and quotes, the
// variables the line or the environment sets, "~", braces, the folder cd moved to, known values),
// and a word it cannot settle stays as written.
#include "core/permissions/bash_settle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/permissions/bash_split.h"
#include "core/permissions/shell_text.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// Each way the last simple command of `line` (kept whole, as bash_split_whole cuts it) settles, its
// words joined by "|", a word left as written marked "?".
std::vector<std::string> ways(const std::string& line, const std::string& cwd) {
  const ShellSettling settling(line, cwd);
  std::vector<std::string> commands = bash_split_whole(line).commands;
  while (commands.size() > 1 && (commands.back() == "done" || commands.back() == "fi")) commands.pop_back();
  const std::string simple = commands.back();
  std::vector<std::string> out;
  for (const std::vector<ShellWord>& way :
       settling.settle(bash_shell_words(simple).words, settling.folders_of(simple))) {
    std::string joined;
    for (const ShellWord& w : way) {
      if (!joined.empty()) joined += "|";
      joined += (w.expands && !settled_word(w)) ? "?" + w.text : w.text;
    }
    out.push_back(joined);
  }
  return out;
}

TEST(ShellSettling, WordsCountByTheirValue) {
  const tevra::testing::ScopedEnv home("HOME", "/home/ann");
  const tevra::testing::ScopedEnv set("PAVIX_SETTLE_SET", "a b");
  const tevra::testing::ScopedEnv unset("PAVIX_SETTLE_UNSET", std::nullopt);
  struct Case {
    std::string line;
    std::vector<std::string> ways;
  };
  const Case cases[] = {
      // Quotes and escapes are removed; an unset variable is empty, glued to a word or alone.
      {"r''m x", {"rm|x"}},
      {"rm$PAVIX_SETTLE_UNSET x", {"rm|x"}},
      {"rm x $PAVIX_SETTLE_UNSET", {"rm|x"}},
      {"rm \"$PAVIX_SETTLE_UNSET\"", {"rm|"}},
      {"r${PAVIX_SETTLE_UNSET}m x", {"rm|x"}},
      // The environment's value, split at blanks unless quoted.
      {"echo $PAVIX_SETTLE_SET", {"echo|a|b"}},
      {"echo \"$PAVIX_SETTLE_SET\"", {"echo|a b"}},
      {"echo x${IFS}y", {"echo|x|y"}},
      // A variable the line sets has each value it may hold where it is used.
      {"X=r; ${X}m x", {"m|x", "rm|x"}},
      {"for p in rm ls; do $p x; done", {"do|x", "do|rm|x", "do|ls|x"}},
      {"X=r; Y=${X}m; $Y x", {"x", "m|x", "rm|x"}},
      {"X=r; X=${X}m; $X x", {"?$X|x"}},  // a value made from itself is not followed
      // "~", braces, and $(pwd) where the command runs.
      {"cat ~/.pavix/config.toml", {"cat|/home/ann/.pavix/config.toml"}},
      {"cmake -E env {rm,x}", {"cmake|-E|env|rm|x"}},
      {"cd /srv && ls $(pwd)/a", {"ls|/srv/a"}},
      {"ls `pwd`", {"ls|/w/proj"}},
      // Digits whatever the line holds stay as written, and count as settled.
      {"make -j$(nproc)", {"make|-j$(nproc)"}},
      // What the line cannot settle stays as written.
      {"$(echo rm) x", {"?$(echo rm)|x"}},
      {"read -r X; $X x", {"?$X|x"}},
      {"source env.sh; rm$PAVIX_SETTLE_UNSET x", {"?rm$PAVIX_SETTLE_UNSET|x"}},
      {"IFS=:; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {"echo \"$1\" ${X:-y}", {"echo|?$1|?${X:-y}"}},
      {"echo $RANDOM", {"echo|?$RANDOM"}},
      // A value holding the marks the settling keeps digits between is only text.
      {"X=$'\\x1e'; echo $X", {"echo", "echo|\x1e"}},
      // Expansions that may be empty are no numbers: $! before any background command, a date
      // format that prints nothing or may start with a sign.
      {"setarch x86_64 rm$! x", {"setarch|x86_64|?rm$!|x"}},
      {"r$(date +)m x", {"?r$(date +)m|x"}},
      {"echo $(date +-%s)", {"echo|?$(date +-%s)"}},
      {"echo $((0-1))rf", {"echo|?$((0-1))rf"}},
      // Values set otherwise than by an assignment: attributes that change them, env's NAME=value
      // (what it starts gets it), and IFS set in any way splits the values after it otherwise.
      {"declare -l c=RM; $c x", {"?$c|x"}},
      {"typeset -u c; c=rm; $c x", {"?$c|x"}},
      {"env c=rm true; $c x", {"x", "rm|x"}},
      {"printf -v IFS z; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {"read -aIFS <<< z; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {": ${IFS:=z}; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {"exec {IFS}<x; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      {"export IFS=z; echo $PAVIX_SETTLE_SET", {"echo|?$PAVIX_SETTLE_SET"}},
      // IFS for one program or builtin holds for it alone.
      {"IFS= read -r line; echo $PAVIX_SETTLE_SET", {"echo|a|b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ways(c.line, "/w/proj"), c.ways) << c.line;
}

// Where each command runs: cd earlier on the line, when it must have worked.
TEST(ShellSettling, FoldersFollowCd) {
  const tevra::testing::ScopedEnv cdpath("CDPATH", std::nullopt);
  struct Case {
    std::string line;
    std::string command;
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {"mkdir -p build && cd build && cmake .. && make", "cmake ..", {"/h/proj/build"}},
      {"cd build; cmake ..", "cmake ..", {"/h/proj", "/h/proj/build"}},
      {"cd build || exit 1; cmake ..", "cmake ..", {"/h/proj", "/h/proj/build"}},
      {"(cd build && cmake ..) && ls", "cmake ..", {"/h/proj/build"}},
      {"(cd build && cmake ..) && ls", "ls", {"/h/proj"}},
      {"cd build | cat; cmake ..", "cmake ..", {"/h/proj"}},
      {"cd \"$(git rev-parse --show-toplevel)\" && cat x", "cat x", {""}},
      {"cd - && cat x", "cat x", {""}},
      {"CDPATH=/ cd etc && cat x", "cat x", {""}},
      {"if true; then cd build; fi; cmake ..", "cmake ..", {"/h/proj", "/h/proj/build"}},
      // cd in every spelling, and the moves of the folder stack.
      {"builtin cd /usr/bin && cat x", "cat x", {"/usr/bin"}},
      {"command cd /usr/bin && cat x", "cat x", {"/usr/bin"}},
      {"\"cd\" /usr/bin && cat x", "cat x", {"/usr/bin"}},
      {"\\cd /usr/bin && cat x", "cat x", {"/usr/bin"}},
      {"command -v cd && cat x", "cat x", {"/h/proj"}},
      {"pushd && cat x", "cat x", {""}},
      {"pushd +1 && cat x", "cat x", {""}},
      {"pushd -n /usr && cat x", "cat x", {"/h/proj"}},
      {"pushd /usr && cat x", "cat x", {"/usr"}},
      {"popd -n && cat x", "cat x", {"/h/proj"}},
      {"cd /usr && popd && cat x", "cat x", {""}},
      // A move the line does not settle: a command it names as it runs, eval, a process's folder.
      {"$c /usr/bin && cat x", "cat x", {""}},
      {"eval cd /usr/bin && cat x", "cat x", {""}},
      {"cd /proc/self/cwd/.. && cat x", "cat x", {""}},
      {"cd src && make -C .. test", "make -C .. test", {"/h/proj/src"}},
      {"cd() { builtin cd /usr/bin; }; cd /tmp && cat x", "cat x", {"/h/proj", "/usr/bin", ""}},
  };
  for (const Case& c : cases) {
    const ShellSettling settling(c.line, "/h/proj");
    EXPECT_EQ(settling.folders_of(c.command), c.folders) << c.line;
  }
}

// Globs are expanded as bash would only when nothing else on the line can make files first; a name
// the line links or copies a program to is no name of its own.
TEST(ShellSettling, GlobsAndMadeNames) {
  tevra::testing::TempDir root("pavix-settle");
  const std::string cwd = root.path().string();
  tevra::testing::write_file(root.path() / "rm", "");
  tevra::testing::write_file(root.path() / "notes.txt", "");
  auto expand = [&](const std::string& line) -> std::optional<std::vector<std::string>> {
    const ShellSettling settling(line, cwd);
    const std::string simple = bash_split_whole(line).commands.back();
    const std::vector<ShellWord> words = settling.settle(bash_shell_words(simple).words, {&cwd, 1}).front();
    const auto names = settling.expand_glob(words[1], {&cwd, 1}, simple);
    if (!names) return std::nullopt;
    std::vector<std::string> out;
    for (const ShellWord& n : *names) out.push_back(n.text);
    return out;
  };
  EXPECT_EQ(expand("mytool r? x"), std::vector<std::string>{"rm"});
  EXPECT_EQ(expand("mytool '*'? x"), std::vector<std::string>{"*?"});
  EXPECT_EQ(expand("mytool q? x"), std::vector<std::string>{"q?"});
  EXPECT_EQ(expand("mytool /usr/bin/r[m] x"), std::vector<std::string>{"/usr/bin/rm"});
  EXPECT_FALSE(expand("touch rx; mytool r? x").has_value());
  EXPECT_FALSE(expand("shopt -s nullglob; mytool r? x").has_value());
  EXPECT_EQ(expand("ls; mytool r? x"), std::vector<std::string>{"rm"});
  const std::vector<std::string> here{cwd};

  // A glob in a folder of programs however spelt, in a folder the line does not settle, or
  // matching a program where it stands, may name a program.
  const ShellSettling none("true", cwd);
  const std::vector<std::string> unknown_folder{""};
  tevra::testing::write_file(root.path() / "tools" / "run", "");
  fs::permissions(root.path() / "tools" / "run", fs::perms::owner_exec, fs::perm_options::add);
  struct GlobCase {
    std::string glob;
    const std::vector<std::string>* folders;
    bool names_program;
  };
  const GlobCase globs[] = {
      {"r?", &here, true},
      {"src/*.py", &here, false},
      {"/usr/bin/r*", &here, true},
      {"/usr//bin/r[m]", &here, true},
      {"/usr/lib/../bin/r[m]", &here, true},
      {"/./usr/bin/r*", &here, true},
      {"../../../../../../../usr/bin/r[m]", &here, true},
      {"./r[m]", &unknown_folder, true},
      {"tools/r?n", &here, true},
      {"tools/x*", &here, false},
  };
  for (const GlobCase& g : globs) {
    ShellWord glob;
    glob.text = glob.shape = g.glob;
    glob.quoting = std::string(g.glob.size(), 'u');
    glob.globs = true;
    EXPECT_EQ(none.glob_names_program(glob, *g.folders), g.names_program) << g.glob;
  }

  EXPECT_TRUE(ShellSettling("ln -s /usr/bin/rm zz; ./zz x", cwd).made_here("./zz", here, true));
  EXPECT_TRUE(ShellSettling("cp /usr/bin/perl pl && ./pl x", cwd).made_here("./pl", here, true));
  EXPECT_TRUE(ShellSettling("ln -s /dev/stdin mf; make -f mf", cwd).made_here("mf", here));
  EXPECT_TRUE(ShellSettling("cat /usr/bin/rm > zz; ./zz x", cwd).made_here("./zz", here, true));
  EXPECT_TRUE(ShellSettling("cp /usr/bin/rm bin/ && bin/rm x", cwd).made_here("bin/rm", here, true));
  // Written by any means: a pipe, tee, an unpacking, a copy of a link the line made, a copy of a
  // program reached after cd.
  EXPECT_TRUE(ShellSettling("base64 /usr/bin/rm | base64 -d > yy; ./yy x", cwd).made_here("./yy", here, true));
  EXPECT_TRUE(ShellSettling("tee yy < /usr/bin/rm >/dev/null; ./yy x", cwd).made_here("./yy", here, true));
  EXPECT_TRUE(ShellSettling("gzip -c /usr/bin/rm > r.gz; gunzip r.gz; ./r x", cwd).made_here("./r", here, true));
  EXPECT_TRUE(ShellSettling("tar c /usr/bin/rm | tar x --transform s/x/y/; ./yy", cwd).made_here("./yy", here, true));
  EXPECT_TRUE(ShellSettling("ln -s /usr/bin/rm l; cp l yy; ./yy x", cwd).made_here("./yy", here, true));
  EXPECT_TRUE(
      ShellSettling("cd /usr/bin && cp rm " + cwd + "/yy && " + cwd + "/yy x", cwd).made_here(cwd + "/yy", here, true));
  EXPECT_TRUE(ShellSettling("curl -o yy http://x/y; ./yy x", cwd).made_here("./yy", here, true));
  EXPECT_TRUE(ShellSettling("echo 'rm x' > s.sh; bash s.sh", cwd).made_here("s.sh", here));
  // A copy of the project's own file runs the project's own code, as the file does.
  EXPECT_FALSE(ShellSettling("cp run.sh run2.sh && ./run2.sh", cwd).made_here("./run2.sh", here, true));
  EXPECT_FALSE(ShellSettling("cp -r src dist && node dist/index.js", cwd).made_here("dist/index.js", here));
}

// A loop over a glob takes the names the folder holds when nothing before it on the line makes
// files; what a repository says of itself is read from its files.
TEST(ShellSettling, LoopGlobsAndRepositoryValues) {
  tevra::testing::TempDir root("pavix-settle");
  const std::string cwd = fs::canonical(root.path()).string();
  tevra::testing::write_file(root.path() / "a.c", "");
  tevra::testing::write_file(root.path() / "b.c", "");
  auto values = [&](const std::string& line, const std::string& name) {
    auto v = ShellSettling(line, cwd).values_of(name);
    if (v) std::sort(v->begin(), v->end());
    return v;
  };
  EXPECT_EQ(values("for f in *.c; do gcc -fsyntax-only \"$f\"; done", "f"),
            (std::vector<std::string>{"", "a.c", "b.c"}));
  EXPECT_EQ(values("for f in *; do cat \"$f\"; done", "f"), (std::vector<std::string>{"", "a.c", "b.c"}));
  EXPECT_FALSE(values("touch c.c; for f in *.c; do cat \"$f\"; done", "f").has_value());
  EXPECT_FALSE(values("while true; do for f in *.c; do touch x$f; done; done", "f").has_value());

  fs::create_directories(root.path() / ".git" / "refs" / "heads");
  fs::create_directories(root.path() / "src");
  tevra::testing::write_file(root.path() / ".git" / "HEAD", "ref: refs/heads/feature/x\n");
  const std::string src = cwd + "/src";
  EXPECT_EQ(ShellSettling("cd \"$(git rev-parse --show-toplevel)\" && git status", src).folders_of("git status"),
            std::vector<std::string>{cwd});
  // The folder before, or one of pushd's, as a tilde names it: not settled here.
  for (const char* line : {"cd /; cd ~-/..; cat x", "pushd /tmp; cd ~1; cat x"}) {
    const std::vector<std::string> folders = ShellSettling(line, src).folders_of("cat x");
    EXPECT_NE(std::find(folders.begin(), folders.end(), std::string()), folders.end()) << line;
  }
  // A maker after it on the line runs after it; one before it may make the folder a repository.
  EXPECT_EQ(ShellSettling("cd $(git rev-parse --show-toplevel) && make test", src).folders_of("make test"),
            std::vector<std::string>{cwd});
  EXPECT_EQ(ShellSettling("mkdir -p .git && cd $(git rev-parse --show-toplevel) && make", src).folders_of("make"),
            std::vector<std::string>{""});
  const std::vector<std::string> looped = ShellSettling(
                                              "for i in 1 2; do cd \"$(git rev-parse --show-toplevel)\"; touch x; done",
                                              src)
                                              .folders_of("touch x");
  EXPECT_NE(std::find(looped.begin(), looped.end(), std::string()), looped.end());
  const ShellSettling branch("gh pr view $(git branch --show-current)", src);
  const std::string simple = "gh pr view $(git branch --show-current)";
  const auto ways = branch.settle(bash_shell_words(simple).words, branch.folders_of(simple));
  ASSERT_EQ(ways.size(), 1u);
  EXPECT_EQ(ways.front().back().text, "feature/x");
  tevra::testing::write_file(root.path() / ".git" / "HEAD", "0123456789012345678901234567890123456789\n");
  EXPECT_EQ(ShellSettling("echo $(git rev-parse --abbrev-ref HEAD)", src)
                .settle(bash_shell_words("echo $(git rev-parse --abbrev-ref HEAD)").words, {&src, 1})
                .front()
                .back()
                .text,
            "HEAD");
}

TEST(ShellSettling, ProcessFilesCouldBeAnyFile) {
  // Read as written: a ".." after a process's folder is the folder above the process's own.
  for (const char* path :
       {"/proc/123/root/etc/x", "/proc/self/cwd/x", "/proc/1/cwd", "/proc/\x1f/root/x", "/proc/42/fd/3",
        "/proc/42/task/43/root/x", "/proc/self/map_files/x", "/proc/self/fd/0", "/proc/self/cwd/../.pavix/secrets.env",
        "/proc/thread-self/cwd/./../x", "//proc/self/exe", "/./proc/1/fdinfo/2", "/proc/self/../1/cwd",
        "/usr/../proc/self/root/x", "/dev/fd/../cwd/../.pavix/secrets.env", "/dev//fd/./../root/x", "/dev/fd/3/../x",
        "/dev/stdin/../../cwd"}) {
    EXPECT_TRUE(through_process_files(path)) << path;
  }
  for (const char* path : {"/proc/cpuinfo", "/proc/self/status", "/dev/fd/3", "/dev/fd", "/etc/passwd", "/w/proc/x"}) {
    EXPECT_FALSE(through_process_files(path)) << path;
  }
}

}  // namespace
}  // namespace tevra::permissions
