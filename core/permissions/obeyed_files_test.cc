#include "core/permissions/obeyed_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/permissions/hook_command_files.h"
#include "core/platform/paths.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

bool holds(const std::vector<fs::path>& files, const fs::path& p) {
  return std::find(files.begin(), files.end(), p) != files.end();
}

// What a hook command runs or reads as a program, in the spellings hooks are written in: behind
// interpreter options, wrappers, env, redirections and pipes; `-f` files; the program a bare name
// finds on the PATH. Code given on the command line names no file of its own, and a word in such a
// place that only the run can tell is returned as it stands.
TEST(HookCommandScripts, NameTheProgramOrScriptTheCommandRuns) {
  const fs::path cwd = "/w";
  const fs::path home = platform::home_dir().value_or("/h");
  struct Case {
    std::string command;
    std::vector<fs::path> files;        // among the files
    std::vector<std::string> unplaced;  // exactly
  };
  const std::vector<Case> cases{
      {"sh .pavix/hooks/guard.sh", {"/w/.pavix/hooks/guard.sh"}, {}},
      {"bash -e ./.pavix/hooks/guard.sh --strict", {"/w/.pavix/hooks/guard.sh"}, {}},
      {".pavix/hooks/guard.sh", {"/w/.pavix/hooks/guard.sh"}, {}},
      {"~/.pavix/hooks/guard.sh", {home / ".pavix/hooks/guard.sh"}, {}},
      {"sh \"$HOME/.pavix/hooks/guard.sh\"", {home / ".pavix/hooks/guard.sh"}, {}},
      {"FOO=1 env -i timeout 5 python3 tools/check.py", {"/w/tools/check.py"}, {}},
      {"python3.12 -u tools/check.py", {"/w/tools/check.py"}, {}},
      {"cd scripts && sh guard.sh", {"/w/scripts/guard.sh"}, {}},
      {"sh -c 'node hooks/x.js'", {"/w/hooks/x.js"}, {}},
      {". ./env.sh; /usr/local/bin/check", {"/w/env.sh", "/usr/local/bin/check"}, {}},
      {"jq -r .tool_input.command", {home / ".jq"}, {}},
      {"python3 -c 'import sys'", {}, {}},
      {"node -e 'process.exit(2)'", {}, {}},
      {"echo stopped >&2; exit 2", {}, {}},
      // Interpreter options that take a value, and wrappers.
      {"bash -o pipefail h/x.sh", {"/w/h/x.sh"}, {}},
      {"bash +o errexit -O extglob h/x.sh", {"/w/h/x.sh"}, {}},
      {"zsh -eu h/x.zsh", {"/w/h/x.zsh"}, {}},
      {"bash --rcfile h/rc -i h/x.sh", {"/w/h/rc", "/w/h/x.sh", home / ".bashrc"}, {}},
      {"/usr/bin/env bash h/x.sh", {"/usr/bin/env", "/w/h/x.sh"}, {}},
      {"env -S 'bash -e' h/x.sh", {"/w/h/x.sh"}, {}},
      {"env -C h -u X PYTHONPATH=lib python3 x.py", {"/w/h/x.py", "/w/h/lib"}, {}},
      {"python3 -W ignore -X dev h/x.py", {"/w/h/x.py"}, {}},
      {"python3 -Wignore -B h/x.py", {"/w/h/x.py"}, {}},
      {"python3 -m h.guard", {"/w/h/guard.py", "/w/h/guard"}, {}},
      {"node --no-warnings -r ./h/pre.js h/x.js", {"/w/h/pre.js", "/w/h/x.js"}, {}},
      {"perl -I h/lib -w h/x.pl", {"/w/h/lib", "/w/h/x.pl"}, {}},
      {"ruby -r ./h/pre h/x.rb", {"/w/h/pre", "/w/h/x.rb"}, {}},
      {"nice -n 5 nohup stdbuf -o L bash h/x.sh", {"/w/h/x.sh"}, {}},
      {"exec -a guard bash h/x.sh", {"/w/h/x.sh"}, {}},
      {"command bash h/x.sh", {"/w/h/x.sh"}, {}},
      {"timeout -k 1 5 bash h/x.sh", {"/w/h/x.sh"}, {}},
      // Programs whose program is a file given by an option.
      {"awk -F: -f h/x.awk input", {"/w/h/x.awk"}, {}},
      {"gawk --file=h/x.awk", {"/w/h/x.awk"}, {}},
      {"make -f h/x.mk check", {"/w/h/x.mk"}, {}},
      {"make -C h check", {"/w/h/Makefile", "/w/h/makefile", "/w/h/GNUmakefile"}, {}},
      {"jq -f h/x.jq", {"/w/h/x.jq"}, {}},
      {"sed -n -f h/x.sed", {"/w/h/x.sed"}, {}},
      // The program read from standard input.
      {"sh < h/x.sh", {"/w/h/x.sh"}, {}},
      {"bash -s -- arg < h/x.sh", {"/w/h/x.sh"}, {}},
      {"python3 - < h/x.py", {"/w/h/x.py"}, {}},
      {"cat h/x.sh | sh", {"/w/h/x.sh"}, {}},
      {"eval \"$(cat h/x.sh)\"", {}, {"$(cat h/x.sh)"}},
      // A case head's word and patterns are no commands; its branches are.
      {"case \"$(cat)\" in *x*) sh h/x.sh;; esac", {"/w/h/x.sh"}, {}},
      {"for f in $(ls); do sh h/x.sh; done", {"/w/h/x.sh"}, {}},
      // Where the run decides.
      {"sh \"$PWD/h/x.sh\"", {"/w/h/x.sh"}, {}},
      {"sh \"$(git rev-parse --show-toplevel)/h/x.sh\"", {}, {"$(git rev-parse --show-toplevel)/h/x.sh"}},
      {"sh h/*.sh", {}, {"h/*.sh"}},
      {"$(cat h/which) h/x.sh", {}, {"$(cat h/which)"}},
      {"PATH=/opt/x:/usr/bin guard", {"/opt/x/guard"}, {}},
      {"npm run lint", {"/w/package.json"}, {}},
      {"npx guard", {"/w/package.json", "/w/node_modules/.bin/guard"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const HookCommandFiles got = hook_command_files(c.command, cwd, home);
    for (const fs::path& f : c.files) EXPECT_TRUE(holds(got.files, f)) << f;
    EXPECT_EQ(got.unplaced, c.unplaced);
    EXPECT_EQ(hook_command_scripts(c.command, cwd, home), got.files);
  }
}

// A program named without a folder is found as bash finds it: each PATH folder up to the one that
// holds it counts, since a file put in an earlier one would be found first.
TEST(HookCommandScripts, AProgramOnThePathCountsInEveryFolderBeforeIt) {
  const HookCommandFiles got = hook_command_files("PATH=/nonexistent/a:/bin:/nonexistent/b sh x.sh", "/w", "/h");
  EXPECT_TRUE(holds(got.files, "/nonexistent/a/sh"));
  EXPECT_TRUE(holds(got.files, "/bin/sh"));
  EXPECT_FALSE(holds(got.files, "/nonexistent/b/sh"));
  EXPECT_TRUE(holds(got.files, "/w/x.sh"));
}

// Inline code that names a file reads it as it likes (as a program, often): each file its text
// names that is there counts, with the extension a loader adds.
TEST(HookCommandScripts, FilesInlineCodeNamesCount) {
  tevra::testing::TempDir dir("pavix-hook-code");
  const fs::path w = fs::canonical(dir.path());
  tevra::testing::write_file(w / "g.py", "pass\n");
  tevra::testing::write_file(w / "lib" / "guard.js", "\n");
  const HookCommandFiles python = hook_command_files("python3 -c \"exec(open('g.py').read())\"", w, "/h");
  EXPECT_TRUE(holds(python.files, w / "g.py"));
  const HookCommandFiles node = hook_command_files("node -e \"require('./lib/guard')\"", w, "/h");
  EXPECT_TRUE(holds(node.files, w / "lib" / "guard.js"));
  EXPECT_TRUE(node.unplaced.empty());
}

}  // namespace
}  // namespace tevra::permissions
