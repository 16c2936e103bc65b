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

// Whether the places cover `p`: it is one, or lies below one (a folder stands for what it holds).
bool holds(const std::vector<fs::path>& files, const fs::path& p) {
  return std::any_of(files.begin(), files.end(), [&](const fs::path& f) {
    const std::string place = f.string();
    const std::string path = p.string();
    return path == place || (path.starts_with(place) && (place.ends_with("/") || path[place.size()] == '/'));
  });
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

// A file a program loads is obeyed by where it lies: the folder it lies in, whole (what the
// interpreter finds by adding an extension, by an option's module, git's hooks folder), and, in the
// folder the hook runs in, where nothing is obeyed whole, each name the loader makes of the word.
TEST(HookCommandScripts, WhatALoaderFindsIsObeyedByWhereItLies) {
  tevra::testing::TempDir dir("pavix-hook-loaded");
  const fs::path w = fs::canonical(dir.path());
  const fs::path home = platform::home_dir().value_or("/h");
  tevra::testing::write_file(w / "guard.coffee", "x\n");
  tevra::testing::write_file(w / "pkg" / "guard.py", "x\n");
  struct Case {
    std::string command;
    std::vector<fs::path> covered;
    std::vector<fs::path> not_covered;
  };
  const std::vector<Case> cases{
      {"node g/guard", {w / "g/guard.js", w / "g/guard/index.js", w / "g/anything"}, {w / "other.js"}},
      {"node -r ./g/pre h/x.js", {w / "g/pre.js", w / "g/pre.mjs", w / "h/x.js"}, {}},
      {"node --require=./g/pre -e 1", {w / "g/pre.cjs"}, {}},
      {"node -r mypre -e 1", {w / "node_modules/mypre/index.js"}, {}},
      {"ruby -r./g/gg -e 1", {w / "g/gg.rb", w / "g/gg.so"}, {}},
      {"ruby -C g r.rb", {w / "g/r.rb"}, {w / "r.rb"}},
      {"ruby -xg x.rb", {w / "g/x.rb"}, {}},
      {"perl -x g/guard.txt", {w / "g/guard.txt"}, {}},
      {"perl -Mstrict -C g/x.pl", {w / "g/x.pl"}, {}},
      {"perl -lne 1 g/x.pl", {}, {}},
      {"python3 -m g.guard", {w / "g/guard.py", w / "g/__pycache__/guard.cpython-311.pyc"}, {}},
      {"python3 -m guard",
       {w / "guard.py", w / "guard/__init__.py", w / "__pycache__/guard.cpython-311.pyc", w / "guard.abi3.so"},
       {w / "other.py", w / "src/x.py"}},
      {"node guard", {w / "guard.js", w / "guard.json", w / "guard.coffee", w / "guard/index.js"}, {w / "g.js"}},
      {"bash .pavix/hooks/guard.sh", {w / ".pavix/hooks/lib.sh"}, {w / ".pavix/settings.json"}},
      {"gawk -i g/lib -f g/x.awk", {w / "g/lib.awk"}, {}},
      {"sh ./guard.sh", {w / "guard.sh"}, {w / "other.sh"}},
      {"sh /usr/local/lib/guard.sh", {"/usr/local/lib/guard.sh"}, {"/usr/local/lib/other.sh"}},
      {"deno run --allow-read g/guard.ts", {w / "g/lib.ts"}, {}},
      {"bun run g/guard.ts", {w / "g/lib.ts"}, {}},
      {"npx tsx g/guard.ts", {w / "g/guard.ts", w / "node_modules/.bin/tsx"}, {}},
      {"python3 -c 'import pkg.guard'", {w / "pkg/rules.py"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const HookCommandFiles got = hook_command_files(c.command, w, home);
    for (const fs::path& f : c.covered) EXPECT_TRUE(holds(got.files, f)) << f;
    for (const fs::path& f : c.not_covered) EXPECT_FALSE(holds(got.files, f)) << f;
    EXPECT_TRUE(got.unplaced.empty());
    // The project itself, the home and the folders above them are never obeyed whole.
    for (const fs::path& held : {w, w.parent_path(), home, fs::path("/")}) EXPECT_FALSE(holds(got.files, held / "zz"));
  }
  // Outside the project and the home, a folder we may write is obeyed whole too.
  tevra::testing::write_file(w / "elsewhere" / "guard.sh", "exit 2\n");
  const HookCommandFiles outside = hook_command_files("sh ../elsewhere/guard.sh", w / "proj", home);
  EXPECT_TRUE(holds(outside.files, w / "elsewhere/lib.sh"));
  EXPECT_FALSE(holds(outside.files, w / "proj/x"));
}

// git runs the hooks of the repository's hooks folder and reads its settings files: the folder is
// obeyed whole, the settings files (and what they include) as they are; a hooks folder the
// settings move elsewhere is obeyed there.
TEST(HookCommandScripts, GitsHooksFolderAndSettingsAreObeyed) {
  tevra::testing::TempDir dir("pavix-hook-git");
  const fs::path w = fs::canonical(dir.path());
  const fs::path home = platform::home_dir().value_or("/h");
  tevra::testing::write_file(w / "g/.git/HEAD", "ref: refs/heads/main\n");
  tevra::testing::write_file(w / "g/.git/config", "[core]\n\tbare = false\n[include]\n\tpath = ../extra.cfg\n");
  tevra::testing::write_file(w / "g/extra.cfg", "[core]\n  hooksPath = ../hk\n");
  tevra::testing::write_file(w / ".git/config", "[core]\n");
  const HookCommandFiles moved = hook_command_files("git -C g hook run guard", w, home);
  EXPECT_TRUE(holds(moved.files, w / "g/.git/config"));
  EXPECT_TRUE(holds(moved.files, w / "g/extra.cfg"));
  EXPECT_TRUE(holds(moved.files, w / "hk/guard"));
  EXPECT_TRUE(holds(moved.files, w / "hk/pre-commit"));
  const HookCommandFiles own = hook_command_files("git diff --stat", w, home);
  EXPECT_TRUE(holds(own.files, w / ".git/hooks/pre-commit"));
  EXPECT_TRUE(holds(own.files, w / ".git/config"));
  EXPECT_TRUE(holds(own.files, home / ".gitconfig"));
  EXPECT_FALSE(holds(own.files, w / "src/x"));
  const HookCommandFiles line = hook_command_files("git -c core.hooksPath=hooks2 commit -m x", w, home);
  EXPECT_TRUE(holds(line.files, w / "hooks2/pre-commit"));
  EXPECT_EQ(hook_command_files("git --config-env=core.hooksPath=HK commit", w, home).unplaced,
            std::vector<std::string>{"--config-env=core.hooksPath=HK"});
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

// pavix's own git, which runs in every session, is found on PATH as a hook's program is: a file
// named git put in a PATH folder before the one that holds it would be run instead.
TEST(ObeyedPlaces, OwnGitCountsInEveryPathFolderBeforeIt) {
  testing::TempDir dir;
  testing::ScopedEnv home("TEVRA_HOME", (dir.path() / "home").string());
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directories(b);
  testing::ScopedEnv path("PATH", a.string() + ":relative:" + b.string() + ":/usr/bin:/bin");
  const std::vector<fs::path> work{dir.path() / "work"};
  const auto places = [&] { return obeyed_places(work); };
  EXPECT_TRUE(holds(places(), (a / "git").string()));
  EXPECT_TRUE(holds(places(), (b / "git").string()));
  EXPECT_TRUE(holds(places(), "/usr/bin/git"));
  // One found earlier ends the look there.
  testing::write_file(b / "git", "#!/bin/sh\n");
  fs::permissions(b / "git", fs::perms::owner_all);
  set_obeyed_sources({});
  EXPECT_TRUE(holds(places(), (b / "git").string()));
  EXPECT_FALSE(holds(places(), "/usr/bin/git"));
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
