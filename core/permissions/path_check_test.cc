/*
 * Pins down how paths and shell command lines are judged, from single names up to the one BashRisk
 * a whole line gets. Most tests are tables: each row pairs an input with the exact answer
 * expected, and a loop runs every row. Tests of pure text need no setup, while those about links
 * first build a temporary tree, because the answer depends on what is on disk. Settings folders
 * and "~" come from environment variables, so tests that rely on particular values set them before
 * the first call. The shell tests compare the fields of ShellPathReport, and the last table
 * compares whole BashRisk records, which shows which finding wins when a line has several.
 */
#include "core/permissions/path_check.h"
#include "core/permissions/bash_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/permissions/readonly_bash.h"
#include "core/permissions/shell_text.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

using Strings = std::vector<std::string>;

// Works on strings alone: no tree is built and no variable is set, so a row must come out the same
// whether or not such a path exists.
TEST(SensitivePath, Table) {
  constexpr auto F = SensitivePathKind::kFile;
  constexpr auto D = SensitivePathKind::kFolder;
  constexpr auto N = SensitivePathKind::kNeither;
  struct Case {
    const char* path;
    SensitivePathKind expected;
  };
  // Whole components decide, so ".netrc.bak" and "GIT" without its dot are no match, while a
  // trailing slash or a leading "./" changes nothing. The worktrees exemption covers only the
  // .pavix component: in ".pavix/worktrees/x/.git/config" the later .git still makes the path a
  // folder hit. A path that starts with ".." does not get the sessions exemption.
  const Case cases[] = {
      {"", N},
      {".pavix/settings.json", D},
      {".pavix/worktrees/x/src/a.txt", N},
      {".pavix/sessions/y", N},
      {".pavix/worktrees/x/.git/config", D},
      {"../.pavix/sessions/y", D},
      {"src/.Bashrc", F},
      {"GIT/config", N},
      {".GIT/config", D},
      {".netrc.bak", N},
      {"~/.ssh/id_rsa", D},
      {"/home/u/.aws", D},
      {"a/.netrc/", F},
      {"./.bashrc", F},
  };
  // The path is streamed into the failure message because all rows share this one line; without it
  // a failure would not say which row broke.
  for (const auto& c : cases) EXPECT_EQ(classify_sensitive_path(c.path), c.expected) << c.path;
}

// The user's settings folders in every spelling: as written, through links, with "..", in
// another case, with trailing slashes; the key files directly in one, and nothing else.
TEST(SettingsPlace, EverySpelling) {
  namespace fs = std::filesystem;
  constexpr auto E = SettingsPlace::kElsewhere;
  constexpr auto I = SettingsPlace::kInside;
  constexpr auto K = SettingsPlace::kKeyFile;
  // No key file is ever created in this tree, only folders and links. The answers below therefore
  // rest on names and link targets, not on the identity of an existing file.
  tevra::testing::TempDir root("pavix-settings-place");
  const fs::path home = root / "home";
  const fs::path th = root / "th-real";
  fs::create_directories(home / ".pavix" / "projects" / "p");
  fs::create_directories(home / "work" / "deep");
  fs::create_directories(th);
  fs::create_directories(root / "ph");
  fs::create_symlink(th, root / "th");  // TEVRA_HOME names a link
  fs::create_symlink(home / ".pavix", home / "work" / "cfg");
  // A relative link target counts from the folder that holds the link. From work/deep, "../../"
  // climbs to home, so keys leads to home/.pavix/secrets.env and must be judged a key file
  // although its own name is harmless.
  fs::create_symlink("../../.pavix/secrets.env", home / "work" / "deep" / "keys");
  // The target does not exist, and creating the link does not need it to. A check that gave up on
  // missing targets would answer kElsewhere, yet a write through this link would create a file
  // inside the settings folder.
  fs::create_symlink(home / ".pavix" / "not-yet.json", home / "work" / "dangling");
  // Two links in a row: work/chain leads to work/cfg, which leads to .pavix. So
  // work/chain/projects/p really is .pavix/projects/p and is expected to be kInside.
  fs::create_symlink(home / "work" / "cfg", home / "work" / "chain");
  // The three variables must be in place before the first call below, since the settings folders
  // are read from the environment on each call.
  tevra::testing::ScopedEnv home_var("HOME", home.string());
  tevra::testing::ScopedEnv tevra_home("TEVRA_HOME", (root / "th").string());
  // The slash at the end is deliberate: the folder has to be normalised before comparing, or
  // root/ph/config.json would not match it.
  tevra::testing::ScopedEnv pavix_home("PAVIX_HOME", (root / "ph").string() + "/");
  const std::string h = home.string();
  struct Case {
    std::string path;
    SettingsPlace expected;
  };
  // A key file name counts only directly in a settings folder: .pavix/projects/config.toml is
  // merely inside, and work/secrets.env is elsewhere. The ".." is applied before that test, so
  // .pavix/projects/../.credentials.json becomes .pavix/.credentials.json and is a key file. Names
  // must match whole, so config.toml~ and config.toml.bak are inside but are not key files.
  const Case cases[] = {
      {h + "/.pavix", I},
      {h + "/.pavix/", I},
      {h + "/.pavix//mcp.json", I},
      {h + "/.pavix/projects/p/mcp.json", I},
      {h + "/.pavix/trusted_folders.json", I},
      {h + "/.pavix/sessions/abc/1.jsonl", I},
      {h + "/.pavix/config.toml", K},
      {h + "/.pavix/config.toml~", I},
      {h + "/.pavix/config.toml.bak", I},
      {h + "/.pavix/CONFIG.TOML", K},
      {h + "/.PAVIX/Secrets.Env", K},
      {h + "/.pavix/./secrets.env", K},
      {h + "/work/../.pavix/secrets.env", K},
      {h + "/.pavix/projects/../.credentials.json", K},
      {h + "/.pavix/.credentials.json.lock", K},
      {h + "/.pavix/projects/config.toml", I},
      {h + "/.pavix/secrets.env/", K},
      {h + "/work/cfg", I},
      {h + "/work/cfg/mcp.json", I},
      {h + "/work/cfg/secrets.env", K},
      {h + "/work/chain/projects/p", I},
      {h + "/work/deep/keys", K},
      {h + "/work/dangling", I},
      {(root / "th" / "history.jsonl").string(), I},
      {(th / "bg" / "1" / "log").string(), I},
      {(th / "secrets.env").string(), K},
      {(root / "ph" / ".credentials.json").string(), K},
      {(root / "ph" / "config.json").string(), I},
      {h, E},
      {h + "/.pavixx/a", E},
      {h + "/work/notes.txt", E},
      {h + "/work/secrets.env", E},
      {"/", E},
      {"/etc/passwd", E},
  };
  for (const Case& c : cases) EXPECT_EQ(settings_place(c.path), c.expected) << c.path;
  // Taken once and handed to the calls below, which judge against this list instead of reading the
  // environment again.
  const Strings folders = user_settings_folders();
  // The question is asked in both directions: home contains a settings folder, while
  // .pavix/sessions below lies within one. Either way a walk starting there can meet settings
  // files.
  EXPECT_TRUE(settings_folder_below(h, folders));
  EXPECT_TRUE(settings_folder_below("/", folders));
  EXPECT_TRUE(settings_folder_below(h + "/.pavix/sessions", folders));
  // TEVRA_HOME names the link root/th, but this is the real folder root/th-real. It matches only
  // because the list also holds the form each folder resolves to.
  EXPECT_TRUE(settings_folder_below(th.string(), folders));
  // False although work holds the links cfg and chain, which lead into .pavix. This function
  // compares path text only and does not look at what the folder contains, so a walk must judge
  // the links it meets separately.
  EXPECT_FALSE(settings_folder_below(h + "/work", folders));
  EXPECT_FALSE(settings_folder_below(h + "/.pavixx", folders));
  // A walk that knows an entry's real form needs no disk: the form as written or the real one.
  EXPECT_EQ(settings_place_in(h + "/work/x/a", h + "/.pavix/a", folders), I);
  // The written form alone would be kElsewhere, because work/x is no settings folder. The real
  // form is a key file, and the worse of the two answers has to win.
  EXPECT_EQ(settings_place_in(h + "/work/x/secrets.env", h + "/.pavix/secrets.env", folders), K);
  EXPECT_EQ(settings_place_in(h + "/work/x/a", h + "/work/x/a", folders), E);
}

TEST(PathRoots, NormaliseAndContain) {
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c"), "/a/c");
  // At the root there is nothing left for ".." to remove, so it is dropped and the path stays
  // absolute.
  EXPECT_EQ(normalize_path_lexically("/../x"), "/x");
  // The result looks as if it were inside the current folder, though the input names a place
  // beside it. Joined with a base first, "/w/../src/x" gives "/src/x", which is the right place to
  // judge.
  EXPECT_EQ(normalize_path_lexically("../src/x"), "src/x");
  EXPECT_EQ(resolve_against_base("/etc", "/w"), "/etc");
  EXPECT_EQ(resolve_against_base("a", "/w"), "/w/a");
  const Strings extra{"/etc"};
  EXPECT_TRUE(path_within_roots("/work/a", "/work", {}));
  // "/work2/a" begins with the letters "/work", so a plain prefix test would let it in. Comparing
  // component by component sees that "work2" is not "work".
  EXPECT_FALSE(path_within_roots("/work2/a", "/work", {}));
  EXPECT_TRUE(path_within_roots("/etc/hosts", "/work", extra));
  // Normalising has to come before comparing: the text starts with "/work/", but the path names
  // /etc.
  EXPECT_FALSE(path_within_roots("/work/../etc", "/work", {}));
  // nlohmann::json reads this list of pairs with string keys as an object. "path" wins by its
  // name, not its position, since it stands second here.
  EXPECT_EQ(tool_input_path({{"file_path", "b"}, {"path", "a"}}), "a");
  // A "path" that is not a string counts as absent, so the lookup goes on to "file_path" and does
  // not throw.
  EXPECT_EQ(tool_input_path({{"file_path", "b"}, {"path", 1}}), "b");
}

TEST(ShellPaths, Table) {
  const std::string cwd = "/home/u/proj";
  // std::string must not be built from a null pointer, hence the test before the value of HOME is
  // used.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  struct Case {
    std::string line;
    // Passed as the additional directories. The two "ls /etc" rows differ only in this field: with
    // "/etc" listed, the path is no longer reported as outside.
    Strings extra;
    Strings outside;
    Strings sensitive;
    std::optional<std::string> unchecked;
    bool cd_with_write;
    bool substitution;
  };
  // Relative words count from cwd: "../other" means /home/u/other, which is outside, and is
  // reported as the line writes it. Words with "~" or $HOME are reported with the value filled in.
  // Commands inside a substitution are analysed too, so "echo $(cat /etc/passwd)" reports
  // /etc/passwd and also sets the substitution flag.
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", {}, {}, {home + "/.ssh/id_rsa"}, {}, false, false},
      {"ls /etc", {}, {"/etc"}, {}, {}, false, false},
      {"ls /etc", {"/etc"}, {}, {}, {}, false, false},
      {"rm -rf ../other", {}, {"../other"}, {}, {}, false, false},
      {"cp -r a b", {}, {}, {}, {}, false, false},
      {"cp a b", {}, {}, {}, {}, false, false},
      {"tar xf x.tar", {}, {}, {}, {}, false, false},
      {"cd sub && rm x", {}, {}, {}, {}, false, false},
      {"cd sub && echo x > y", {}, {}, {}, {}, true, false},
      {"cd sub", {}, {}, {}, {}, false, false},
      {"cd sub && ls", {}, {}, {}, {}, false, false},
      {"sed -i s/a/b/ f && cd x", {}, {}, {}, {}, false, false},
      {"sed s/a/b/ f && cd x", {}, {}, {}, {}, false, false},
      {"sudo rm /etc/hosts", {}, {"/etc/hosts"}, {}, {}, false, false},
      {"make -C /etc", {}, {"/etc"}, {}, {}, false, false},
      {"echo $(cat /etc/passwd)", {}, {"/etc/passwd"}, {}, {}, false, true},
      // Words are judged by the value they settle to: "~" and the environment's variables put in,
      // an unset one empty, the working folder for `pwd`.
      {"rm -rf ~/work", {}, {home + "/work"}, {}, {}, false, false},
      {"rm -rf $HOME/x", {}, {home + "/x"}, {}, {}, false, false},
      {"rm -rf ${PAVIX_PROBE_UNSET}", {}, {}, {}, {}, false, false},
      {"ls `pwd`", {}, {}, {}, {}, false, true},
      // A word made by a command the analysis cannot run is a place only the run will know.
      {"rm -rf \"$(cat t)\"", {}, {"$(cat t)"}, {}, {}, false, true},
      {"ls `git rev-parse --show-toplevel`", {}, {"`git rev-parse --show-toplevel`"}, {}, {}, false, true},
  };
  for (const auto& c : cases) {
    ShellPathReport r = analyze_shell_paths(c.line, cwd, c.extra);
    // The vectors must match exactly, in order and number, so an extra or repeated entry fails as
    // surely as a missing one.
    EXPECT_EQ(r.outside_roots, c.outside) << c.line;
    EXPECT_EQ(r.sensitive, c.sensitive) << c.line;
    EXPECT_EQ(r.unchecked_command, c.unchecked) << c.line;
    EXPECT_EQ(r.cd_with_write, c.cd_with_write) << c.line;
    EXPECT_EQ(r.has_substitution, c.substitution) << c.line;
  }
}

// A workspace with links that lead out of it: lnk to a folder holding a key, key to the key file
// itself, out to a folder outside. Every path operand is judged where it really leads.
TEST(ShellPaths, OperandsAreJudgedWhereTheirLinksLead) {
  namespace fs = std::filesystem;
  tevra::testing::TempDir root("pavix-paths");
  const fs::path work = root / "work";
  // This folder is not tied to HOME. What makes it sensitive is the component named .ssh in the
  // path the links lead to.
  const fs::path ssh = root / "home" / ".ssh";
  const fs::path other = root / "other";
  fs::create_directories(work / "src");
  fs::create_directories(ssh);
  fs::create_directories(other);
  tevra::testing::write_file(ssh / "id_rsa", "secret\n");
  tevra::testing::write_file(other / "notes", "n\n");
  tevra::testing::write_file(work / "src" / "a.txt", "a\n");
  fs::create_directory_symlink(ssh, work / "lnk");
  // Nothing in the name "key" is sensitive, so a row naming it can pass only if the link is
  // followed to its target.
  fs::create_symlink(ssh / "id_rsa", work / "key");
  // Leads out of the workspace to a place without a sensitive name, so it belongs in the outside
  // list. Words that reach .ssh also leave the workspace, but are expected in the sensitive list
  // only.
  fs::create_directory_symlink(other, work / "out");
  // deep/via leads to a folder inside the workspace that holds a link out of it.
  fs::create_directories(work / "deep");
  fs::create_directories(work / "hidden");
  fs::create_directory_symlink(work / "hidden", work / "deep" / "via");
  fs::create_symlink(ssh / "id_rsa", work / "hidden" / "k");
  const std::string cwd = work.string();
  struct Case {
    std::string line;
    Strings outside;
    Strings sensitive;
  };
  // A brace list is split into its words, so "{src,lnk}/id_rsa" reports just "lnk/id_rsa", while
  // the pattern "l?k/id_rsa" is reported as written. A path attached to an option is found, and
  // the whole word is reported, as in "-fkey". The "/" in "cut -d/" is a delimiter and must not be
  // taken for the root folder.
  const Case cases[] = {
      {"cat lnk/id_rsa", {}, {"lnk/id_rsa"}},
      {"head -n 1 key", {}, {"key"}},
      {"ls lnk", {}, {"lnk"}},
      {"cat src/../lnk/id_rsa", {}, {"src/../lnk/id_rsa"}},
      {"cat l?k/id_rsa", {}, {"l?k/id_rsa"}},
      {"cat {src,lnk}/id_rsa", {}, {"lnk/id_rsa"}},
      {"cat -- lnk/id_rsa", {}, {"lnk/id_rsa"}},
      {"grep -f lnk/id_rsa src", {}, {"lnk/id_rsa"}},
      {"grep --file=lnk/id_rsa src", {}, {"--file=lnk/id_rsa"}},
      {"grep -if" + (ssh / "id_rsa").string() + " src", {}, {"-if" + (ssh / "id_rsa").string()}},
      {"grep -fkey src", {}, {"-fkey"}},
      {"cat out/notes", {"out/notes"}, {}},
      {"wc -l ./out/*", {"./out/*"}, {}},
      // Inside and harmless: unchanged.
      {"cat src/a.txt src/missing.txt", {}, {}},
      {"ls -la src", {}, {}},
      {"cut -d/ -f1 src/a.txt", {}, {}},
      {"cat src/*.txt > /dev/null", {}, {}},
      // A folder a command is given whole may be walked, whatever the program: the links below it
      // are judged where they lead.
      {"grep -R secret .", {}, {"."}},
      {"grep -rn secret .", {}, {"."}},
      {"grep -Rn a src", {}, {}},
  };
  for (const auto& c : cases) {
    ShellPathReport r = analyze_shell_paths(c.line, cwd, {});
    EXPECT_EQ(r.outside_roots, c.outside) << c.line;
    EXPECT_EQ(r.sensitive, c.sensitive) << c.line;
  }
  EXPECT_EQ(bash_path_validation("cat lnk/id_rsa", cwd, {}).kind, BashRisk::Kind::kSensitive);
  // The workspace reached through a link of its own is still the workspace.
  fs::create_directory_symlink(work, root / "alias");
  // By its text, root/alias/src/a.txt is not below root/work. It counts as inside only when the
  // path and the workspace are compared by where they really lead; the next check swaps the roles
  // and makes the working folder the link.
  EXPECT_EQ(analyze_shell_paths("cat " + (root / "alias" / "src" / "a.txt").string(), cwd, {}).outside_roots,
            Strings{});
  EXPECT_EQ(analyze_shell_paths("cat src/a.txt", (root / "alias").string(), {}).outside_roots, Strings{});
}

// Every read-only command that takes file operands has them checked: given a file outside the
// workspace, it either is not read-only at all or its operand is reported.
TEST(ShellPaths, ReadOnlyCommandsHaveTheirFileOperandsChecked) {
  const std::string cwd = "/home/u/proj";
  // Matched against the whole command text below, so a variant needs its own entry, as "test" and
  // "test -f" have. A command listed here is not checked at all, so add one only if it opens no
  // file named by its operands.
  const std::vector<std::string> without_file_operands{"cal", "uptime", "id", "uname", "free", "locale", "groups",
                                                       "nproc", "true", "false", "sleep", "which", "type", "expr",
                                                       "seq", "echo", "printf", "docker ps", "docker images",
                                                       // bash's own test stats what it is given, and reads no file.
                                                       "test", "test -f"};
  const std::vector<std::string> commands{"cal",
                                          "uptime",
                                          "cat",
                                          "head",
                                          "tail",
                                          "wc",
                                          "stat",
                                          "strings",
                                          "hexdump",
                                          "od",
                                          "nl",
                                          "id",
                                          "uname",
                                          "free",
                                          "df",
                                          "du",
                                          "locale",
                                          "groups",
                                          "nproc",
                                          "basename",
                                          "dirname",
                                          "realpath",
                                          "readlink",
                                          "cut",
                                          "paste",
                                          "tr",
                                          "column",
                                          "tac",
                                          "rev",
                                          "fold",
                                          "expand",
                                          "unexpand",
                                          "fmt",
                                          "comm",
                                          "cmp",
                                          "numfmt",
                                          "diff",
                                          "grep",
                                          "egrep",
                                          "fgrep",
                                          "ls",
                                          "sha256sum",
                                          "sha1sum",
                                          "md5sum",
                                          "cksum",
                                          "true",
                                          "false",
                                          "sleep",
                                          "which",
                                          "type",
                                          "expr",
                                          "test",
                                          "test -f",
                                          "getconf PATH_MAX",
                                          "seq",
                                          "tsort",
                                          "pr",
                                          "echo",
                                          "printf",
                                          "docker ps",
                                          "docker images",
                                          "git status",
                                          "git log",
                                          "git diff",
                                          "git diff --stat",
                                          "git show",
                                          "git shortlog",
                                          "git blame",
                                          "git ls-files",
                                          "git config --get",
                                          "git merge-base",
                                          "git rev-parse",
                                          "git rev-list",
                                          "git describe",
                                          "git cat-file -p",
                                          "git for-each-ref",
                                          "git grep -e x",
                                          "git stash list",
                                          "git stash show",
                                          "git reflog",
                                          "rg x",
                                          "fd x",
                                          "fdfind x",
                                          "tree",
                                          "find",
                                          "sort",
                                          "uniq",
                                          "date -r",
                                          "date --reference",
                                          "ifconfig",
                                          "history"};
  int checked = 0;
  for (const std::string& command : commands) {
    // Each command is tried with a bare path and with the path attached to an option, because an
    // option word could otherwise hide a path from the analysis.
    for (const std::string& operand : {std::string("/etc/passwd"), std::string("--reference=/etc/passwd")}) {
      const std::string line = command + " " + operand;
      // A line that is not read-only gets no pass from that rule, so it needs no check here. This
      // also drops commands that do not accept the option spelling.
      if (!is_read_only_command(line)) continue;
      if (std::find(without_file_operands.begin(), without_file_operands.end(), command) !=
          without_file_operands.end()) {
        continue;
      }
      ++checked;
      EXPECT_EQ(analyze_shell_paths(line, cwd, {}).outside_roots, Strings{operand}) << line;
    }
  }
  // Guards against an empty pass: if is_read_only_command began to refuse nearly everything, the
  // loop would skip its checks and still succeed. Each command can add up to two to the count.
  EXPECT_GT(checked, 60);
}

// Operands are judged as bash passes them: quotes and escapes removed. What the shell fills in
// (an expansion, a brace list) is a place nobody here knows: outside.
TEST(ShellPaths, OperandsAreJudgedAfterQuoteRemoval) {
  namespace fs = std::filesystem;
  tevra::testing::TempDir root("pavix-quoted");
  const fs::path work = root / "work";
  // Only .ssh and src exist here. The .git rows have no folder behind them, so those must be
  // recognised by name alone.
  fs::create_directories(work / ".ssh");
  fs::create_directories(work / "src");
  const std::string cwd = work.string();
  const std::string out = (root / "outside.txt").string();
  struct Case {
    std::string line;
    bool sensitive;
    bool outside;
  };
  // Bash joins quoted and unquoted pieces into one word: ".s''sh" reaches the program as ".ssh",
  // and a path cut after three characters by an empty pair of quotes is the same path again.
  // Looking for names in the raw text would miss both. For "{src,../x}/a" one outside member is
  // enough to report the line.
  const Case cases[] = {
      {"cat ''" + out, false, true},
      {"cat \\" + out, false, true},
      {"cat \"\"" + out, false, true},
      {"cat " + out.substr(0, 3) + "''" + out.substr(3), false, true},
      {"cat ''/proc/self/environ", false, true},
      {"head -n 1 -- \"\"" + out, false, true},
      {"cat .s''sh/id_rsa", true, false},
      {"cat .s\\sh/id_rsa", true, false},
      {"cat \".ssh\"/id_rsa", true, false},
      {"cat $'.ssh'/id_rsa", true, false},
      {"cat ''.git/config", true, false},
      {"cat .g\"i\"t/config", true, false},
      {"cat {src,x}/a", false, false},
      {"cat {src,../x}/a", false, true},
      {"cat $(cat x)/a", false, true},
      {"cat src/a", false, false},
      {"cat 'src'/\"a\"", false, false},
  };
  for (const auto& c : cases) {
    const ShellPathReport r = analyze_shell_paths(c.line, cwd, {});
    // Only whether something was reported is compared, so these rows do not fix the spelling in
    // which a word is listed.
    EXPECT_EQ(!r.sensitive.empty(), c.sensitive) << c.line;
    EXPECT_EQ(!r.outside_roots.empty(), c.outside) << c.line;
  }
}

// Every spelling of a write into a sensitive place is reported: redirections, tee, wrappers in
// front of the writing command, lines run by a shell, programs whose writes nobody knows.
TEST(ShellPaths, WritesIntoSensitivePlacesInAnySpelling) {
  const std::string cwd = "/home/u/proj";
  // In most rows a path word is sensitive, but "git config core.fsmonitor /tmp/x" names no such
  // path: setting a value is itself the write into git's configuration. In the "bash -c" row the
  // quoted operand has to be analysed as a command line of its own.
  const char* lines[] = {
      "echo x >> ~/.bashrc",
      "echo x > .git/config",
      "printf x 1>>.git/hooks/pre-commit",
      "echo x &>> ~/.zshrc",
      "echo x >| ''.git/config",
      "cat f > .pavix/settings.json",
      "exec 3>>~/.bashrc",
      "echo x | tee -a ~/.bashrc",
      "tee .git/hooks/post-checkout < f",
      "command cp f ~/.bashrc",
      "builtin command cp f ~/.profile",
      "env cp f .git/config",
      "sudo -u u install f ~/.bashrc",
      "bash -c 'echo x >> ~/.bashrc'",
      "xargs cp -t .git/hooks < list",
      "find . -name f -exec cp {} .git/hooks/ \\;",
      "truncate -s 0 .gitmodules",
      "chmod +x .git/hooks/pre-commit",
      "ln -sf /tmp/x .git/hooks/pre-commit",
      "git config core.fsmonitor /tmp/x",
      "git config --global core.pager x",
      "git diff --output=.git/hooks/x",
      "my-tool --out ~/.ssh/config",
      "dd if=f of=.git/config",
      "cp f ~/.pavix/settings.json",
  };
  for (const char* line : lines) {
    EXPECT_FALSE(analyze_shell_paths(line, cwd, {}).sensitive.empty()) << line;
  }
  // Anything in the user's settings folder, wherever TEVRA_HOME puts it.
  tevra::testing::TempDir home("pavix-settings-home");
  // HOME moves to the temporary folder so that "~/th", "$HOME/th" and the TEVRA_HOME set next all
  // name one place. The folder th is never created, so it must be recognised without existing.
  tevra::testing::ScopedEnv home_var("HOME", home.path().string());
  tevra::testing::ScopedEnv tevra_home("TEVRA_HOME", (home / "th").string());
  // Setting TEVRA_HOME adds a folder and does not replace .pavix in the home folder, which the two
  // "cat" rows check. In the last one "~/th/.." falls back to "~", giving
  // ~/.pavix/projects/p/mcp.json.
  for (const std::string& line :
       {std::string("cp f ~/th/settings.json"), std::string("echo x > $HOME/th/config.toml"),
        "cp f " + (home / "th" / "secrets.env").string(), std::string("cp f ~/th/notes.json"),
        std::string("cat ~/.pavix/mcp.json"), std::string("cat ~/th/../.pavix/projects/p/mcp.json")}) {
    EXPECT_FALSE(analyze_shell_paths(line, cwd, {}).sensitive.empty()) << line;
  }
  // The counterpart: this file lies beside th and .pavix, not in either, so the folder around a
  // settings folder is not sensitive itself.
  EXPECT_EQ(analyze_shell_paths("cp f ~/notes.json", cwd, {}).sensitive, Strings{});
  // Harmless twins of the lines above, which keep the check from simply reporting everything. "git
  // config user.name" only reads a value, unlike the form with a value after the name.
  for (const char* line :
       {"echo x >> notes.txt", "echo x | tee -a log.txt", "command cp a b", "git config --get user.name",
        "git config user.name", "my-tool --out build/x", "echo x 2>&1 >/dev/null"}) {
    EXPECT_EQ(analyze_shell_paths(line, cwd, {}).sensitive, Strings{}) << line;
  }
}

// Fixes which finding wins: sensitive before warning, warning before outside, and normal when
// there is nothing to report. "cat .git/config && rm -rf /" is therefore kSensitive despite its
// second command, while "rm -rf /etc" is kWarn although /etc is also outside.
TEST(BashPreview, Order) {
  using K = BashRisk::Kind;
  const std::string cwd = "/home/u/proj";
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  struct Case {
    const char* command;
    BashRisk expected;
  };
  // The record carries what made the command risky: the paths and notes the question shows.
  const Case cases[] = {
      {"cat .git/config && rm -rf /", {K::kSensitive, "", {"/"}, false, {".git/config"}, std::nullopt, false}},
      {"cd sub && cp -r ~/.ssh/id_rsa x", {K::kSensitive, "", {}, false, {home + "/.ssh/id_rsa"}, std::nullopt, false}},
      {"rm -rf /etc", {K::kWarn, "rm -rf /"}},
      {"ls /etc", {K::kOutsideWorkspace, "", {"/etc"}, false}},
      {"ls /etc $(git rev-parse --show-toplevel)",
       {K::kOutsideWorkspace, "", {"/etc", "$(git rev-parse --show-toplevel)"}, true}},  // unsettled: outside
      {"ls src", {K::kNormal, ""}},
  };
  // Whole records are compared, so a row also fails when the kind is right but a path or flag
  // differs. Fields a row leaves out are expected to hold their defaults.
  for (const auto& c : cases) EXPECT_EQ(bash_path_validation(c.command, cwd, {}), c.expected) << c.command;
}

}  // namespace
}  // namespace tevra::permissions
