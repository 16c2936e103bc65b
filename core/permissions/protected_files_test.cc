#include "core/permissions/protected_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/permissions/bash_mentions.h"
#include "core/permissions/engine.h"
#include "core/permissions/obeyed_files.h"
#include "core/permissions/path_check.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// A home with its settings folder, a managed folder and a project, the variables pointing there.
class ProtectedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& d : {pavix_ / "sessions", pavix_ / "plugins" / "cache", managed_, work_ / ".pavix",
                              work_ / "src", work_ / "deep" / "er"}) {
      fs::create_directories(d);
    }
    tevra::testing::write_file(pavix_ / "settings.json", "{}");
    tevra::testing::write_file(pavix_ / "secrets.env", "K=V\n");
    tevra::testing::write_file(pavix_ / "sessions" / "s.jsonl", "x\n");
    tevra::testing::write_file(work_ / ".pavix" / "settings.json", "{}");
    tevra::testing::write_file(work_ / ".env", "X=1\n");
    tevra::testing::write_file(work_ / "src" / "a.txt", "a\n");
    fs::create_symlink(pavix_ / "settings.json", work_ / "rules-link");
    fs::create_symlink(pavix_, work_ / "cfg");
    fs::create_symlink(work_ / ".env", work_ / "env-link");
  }

  tevra::testing::TempDir root_{"pavix-protected"};
  fs::path home_ = fs::canonical(root_.path()) / "home";
  fs::path pavix_ = home_ / ".pavix";
  fs::path managed_ = fs::canonical(root_.path()) / "managed";
  fs::path work_ = fs::canonical(root_.path()) / "work";
  tevra::testing::ScopedEnv home_var_{"HOME", home_.string()};
  tevra::testing::ScopedEnv tevra_home_{"TEVRA_HOME", std::nullopt};
  tevra::testing::ScopedEnv pavix_home_{"PAVIX_HOME", std::nullopt};
  tevra::testing::ScopedEnv managed_var_{"PAVIX_MANAGED_DIR", managed_.string()};
};

TEST_F(ProtectedFilesTest, PlacesTable) {
  constexpr auto N = ProtectedPlace::kNone;
  constexpr auto S = ProtectedPlace::kSettings;
  constexpr auto R = ProtectedPlace::kRuleFile;
  constexpr auto K = ProtectedPlace::kKeyFile;
  const std::string h = pavix_.string();
  const std::string w = work_.string();
  const std::string m = managed_.string();
  struct Case {
    std::string path;
    ProtectedPlace want;
  };
  const std::vector<Case> cases{
      {h + "/settings.json", R},
      {h + "/settings.local.json", R},
      {h + "/mcp.json", R},
      {h + "/trusted_folders.json", R},
      {h + "/config.toml", K},
      {h + "/secrets.env", K},
      {h + "/.credentials.json", K},
      {h + "/Secrets.ENV", K},
      {h + "/SETTINGS.json", R},
      {h, R},
      {h + "/", R},
      {h + "/./sessions/../settings.json", R},
      {h + "/plugins", R},
      {h + "/plugins/cache/p/hooks/hooks.json", R},
      {h + "/projects/0123abcd/mcp.json", R},
      {h + "/projects/0123abcd/other.txt", S},
      {h + "/sessions/s.jsonl", S},
      {h + "/AGENTS.md", S},
      {w + "/.pavix/settings.json", R},
      {w + "/.pavix/settings.local.json", R},
      {w + "/.pavix/mcp.json", R},
      {w + "/.pavix", R},
      {w + "/.PAVIX/Settings.json", R},
      {w + "/.pavix/worktrees/x/src/a.txt", N},
      {w + "/.pavix/rules/a.md", N},
      {w + "/sub/.pavix/settings.local.json", R},
      {w + "/settings.json", N},
      {w + "/rules-link", R},
      {w + "/cfg/secrets.env", K},
      {w + "/cfg/sessions/s.jsonl", S},
      {w + "/src/a.txt", N},
      {m + "/mcp.json", R},
      {m + "/AGENTS.md", N},
      {home_.string(), N},
      {"/etc/passwd", N},
  };
  for (const Case& c : cases) EXPECT_EQ(protected_place(c.path), c.want) << c.path;
  EXPECT_TRUE(holds_settings_folder(home_.string()));
  EXPECT_TRUE(holds_settings_folder(h));
  EXPECT_FALSE(holds_settings_folder(h + "/sessions"));
  EXPECT_FALSE(holds_settings_folder(w));
  EXPECT_EQ(protected_place_in_code("open(x)"), N);
  EXPECT_EQ(protected_place_in_code("/.pavix/secrets.env"), K);
  EXPECT_EQ(protected_place_in_code("~/.pavix/settings.json"), R);
}

TEST_F(ProtectedFilesTest, GuardedFilesCoverEveryFolderAndTheProject) {
  const std::vector<fs::path> files = guarded_rule_files(std::vector<fs::path>{work_});
  auto has = [&](const fs::path& p) { return std::find(files.begin(), files.end(), p) != files.end(); };
  for (const fs::path& p :
       {pavix_ / "settings.json", pavix_ / "settings.local.json", pavix_ / "mcp.json", pavix_ / "config.toml",
        pavix_ / "trusted_folders.json", pavix_ / "plugins" / "config.json", managed_ / "mcp.json",
        work_ / ".pavix" / "settings.json", work_ / ".pavix" / "settings.local.json", work_ / ".pavix" / "mcp.json"}) {
    EXPECT_TRUE(has(p)) << p;
  }
  // Its variables reach every command: only the user changes it.
  EXPECT_TRUE(has(pavix_ / "secrets.env"));
  std::size_t local_mcp = 0;
  for (const fs::path& p : files) local_mcp += p.parent_path().parent_path() == pavix_ / "projects" ? 1 : 0;
  EXPECT_GE(local_mcp, 1u);
  const std::vector<fs::path> at = guarded_rule_files_at(pavix_.string(), std::vector<fs::path>{work_});
  EXPECT_TRUE(std::find(at.begin(), at.end(), pavix_ / "settings.json") != at.end());
  EXPECT_TRUE(std::find(at.begin(), at.end(), work_ / ".pavix" / "settings.json") == at.end());
}

// A file is what it is under any name: another name of a key or rule file (a hard link) is that
// file to every check, and a walk that meets one reaches the keys. Files with several names that
// are none of them stay ordinary.
TEST_F(ProtectedFilesTest, AFileIsWhatItIsUnderAnyName) {
  const std::string w = work_.string();
  EXPECT_TRUE(linked_key_files().empty());
  EXPECT_FALSE(holds_settings_folder(w));
  fs::create_hard_link(pavix_ / "secrets.env", work_ / "hs");
  fs::create_hard_link(pavix_ / "secrets.env", work_ / "deep" / "er" / "hk");
  fs::create_hard_link(pavix_ / "settings.json", work_ / "hr");
  fs::create_hard_link(work_ / "src" / "a.txt", work_ / "a2.txt");
  fs::create_symlink(work_ / "hs", work_ / "hs-link");
  EXPECT_EQ(linked_key_files().size(), 1u);
  struct Case {
    std::string path;
    ProtectedPlace place;
    SettingsPlace settings;
  };
  const std::vector<Case> cases{
      {w + "/hs", ProtectedPlace::kKeyFile, SettingsPlace::kKeyFile},
      {w + "/hs-link", ProtectedPlace::kKeyFile, SettingsPlace::kKeyFile},
      {w + "/deep/er/hk", ProtectedPlace::kKeyFile, SettingsPlace::kKeyFile},
      {w + "/hr", ProtectedPlace::kRuleFile, SettingsPlace::kElsewhere},
      {w + "/a2.txt", ProtectedPlace::kNone, SettingsPlace::kElsewhere},
      {w + "/src/a.txt", ProtectedPlace::kNone, SettingsPlace::kElsewhere},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protected_place(c.path), c.place) << c.path;
    EXPECT_EQ(settings_place(c.path), c.settings) << c.path;
  }
  EXPECT_TRUE(holds_settings_folder(w));
  EXPECT_TRUE(holds_settings_folder(w + "/deep"));
  EXPECT_FALSE(holds_settings_folder(w + "/src"));
  constexpr std::uint8_t N = 0;
  constexpr std::uint8_t R = 2;
  constexpr std::uint8_t K = 3;
  const std::vector<std::pair<std::string, std::uint8_t>> lines{
      {"cat hs", K},       {"base64 < hs-link", K}, {"cat h*", K},        {"grep -r KEY deep", K}, {"cp hs /tmp/x", K},
      {"echo x >> hr", R}, {"cat a2.txt", N},       {"grep -r a src", N}, {"cp a2.txt b.txt", N}};
  for (const auto& [line, want] : lines) {
    EXPECT_EQ(shell_protected_reach(line, w).worst, want) << line;
  }
}

// A refusal says what each rule file is, under any of its names; who changes it with it.
TEST_F(ProtectedFilesTest, EachRuleFileIsNamedForWhatItIs) {
  const std::string w = work_.string();
  const std::string p = pavix_.string();
  for (const std::string name : {"mcp.json", "trusted_folders.json", "obeyed_files.json", "plugins/config.json"}) {
    tevra::testing::write_file(pavix_ / name, "{}");
  }
  fs::create_hard_link(pavix_ / "settings.json", work_ / "notes.txt");
  fs::create_hard_link(pavix_ / "obeyed_files.json", work_ / "deep" / "record");
  fs::create_hard_link(pavix_ / "mcp.json", work_ / "m");
  fs::create_hard_link(pavix_ / "plugins" / "config.json", work_ / "deep" / "er" / "state");
  tevra::testing::write_file(work_ / "hook.sh", "true\n");
  const std::string kOnlyUser = ", which only the user changes";
  const std::vector<std::pair<std::string, std::string>> cases{
      {w + "/notes.txt", "is another name (a hard link) of `" + p +
                             "/settings.json`, a file that holds the user's permission rules and hooks" + kOnlyUser},
      {w + "/deep/record", "is another name (a hard link) of `" + p +
                               "/obeyed_files.json`, a file that is pavix's record of what the files it obeys held, "
                               "which each start compares them with; only pavix writes it"},
      {w + "/m",
       "is another name (a hard link) of `" + p + "/mcp.json`, a file that names the user's MCP servers" + kOnlyUser},
      {w + "/deep/er/state", "is another name (a hard link) of `" + p +
                                 "/plugins/config.json`, a file that records the plugins the user installed and "
                                 "enabled" +
                                 kOnlyUser},
      {p + "/obeyed_files.json",
       "is pavix's record of what the files it obeys held, which each start compares them with; only pavix writes it"},
      {p + "/OBEYED_FILES.JSON",
       "is pavix's record of what the files it obeys held, which each start compares them with; only pavix writes it"},
      {p + "/trusted_folders.json", "records the folders the user trusts" + kOnlyUser},
      {p + "/Settings.Json", "holds the user's permission rules and hooks" + kOnlyUser},
      {w + "/.pavix/settings.json", "holds the user's permission rules and hooks" + kOnlyUser},
      {w + "/hook.sh", "is a script the user's hooks run" + kOnlyUser},
      // The file itself through a linked folder, while it has another name.
      {w + "/cfg/settings.json", "holds the user's permission rules and hooks" + kOnlyUser},
  };
  for (const auto& [path, role] : cases) EXPECT_EQ(rule_file_role(path), role) << path;
}

// What a shell line may do to the protected files, measured both ways.
TEST_F(ProtectedFilesTest, ShellReachTable) {
  constexpr std::uint8_t N = 0;
  constexpr std::uint8_t S = 1;
  constexpr std::uint8_t R = 2;
  constexpr std::uint8_t K = 3;
  tevra::testing::ScopedEnv dir_var{"PROBE_PAVIX_DIR", pavix_.string()};
  struct Case {
    std::string line;
    std::uint8_t want;
  };
  const std::vector<Case> cases{
      // Changes of a rule file.
      {"echo '{}' > ~/.pavix/settings.json", R},
      {"echo '{}' > \"$HOME/.pavix/settings.json\"", R},
      {"echo x >> $PROBE_PAVIX_DIR/mcp.json", R},
      {"tee ~/.pavix/settings.local.json < x", R},
      {"cp x ~/.pavix/./settings.json", R},
      {"sed -i s/a/b/ ~/.pavix/settings.json", R},
      {"sed -n 'w " + pavix_.string() + "/settings.json' x", R},
      {"awk '{print > \"" + pavix_.string() + "/settings.json\"}' x", R},
      {"ln -sf /tmp/x ~/.pavix/settings.json", R},
      {"D=~/.pavix; cp x $D/settings.json", R},
      {"d=~/.pavix; echo x > \"$d/settings.json\"", R},
      {"d=~/.pavix && echo x >> $d/mcp.json", R},
      {"d=$HOME/.pavix; f=settings.json; printf '{}' > \"$d/$f\"", R},
      {"cd ~ && echo x > .pavix/settings.json", R},
      {"d=~/.pavix; cat < \"$d/secrets.env\"", K},
      {"d=~/.pavix; exec 3<> \"$d/secrets.env\"", K},
      {"cd ~/.pavix && cp /tmp/x settings.json", R},
      {"echo x > rules-link", R},
      {"mv ~/.pavix /tmp/old", K},  // the keys go along, to a place nobody guards
      {"python3 -c \"open('" + pavix_.string() + "/settings.json','w')\"", R},
      {"node -e \"fs.writeFileSync(process.env.HOME+'/.pavix/mcp.json','')\"", R},
      {"python3 - <<'EOF'\nopen('" + pavix_.string() + "/settings.json','w')\nEOF", R},
      {"echo '{}' > .pavix/settings.local.json", R},
      {"git checkout -- .pavix/settings.json", R},
      {"git diff --output=.pavix/settings.json", R},
      {"rm -rf .pavix", R},
      {"pavix mcp add x -- sh", R},
      {"pavix plugin install p@m", R},
      {"chmod -R 777 ~/.pavix", K},  // a folder given whole: what lies below, the keys among it
      // The keys: reading, copying, walking over them.
      {"cat ~/.pavix/secrets.env", K},
      {"cat ~/.pavix/*", K},
      {"cat $HOME/.pavix/secr*", K},
      {"cat cfg/secrets.env", K},
      {"cd ~/.pavix && cat secrets.env", K},
      {"for f in ~/.pavix/*.env; do cat \"$f\"; done", K},
      {"cat ~/.pavix/$(cat f)", K},
      {"cat $HOME/.pa$PAVIX_PROBE_UNSET\"vix/config.toml\"", K},
      {"cat $(echo x)", K},
      {"grep -r KEY ~", K},
      {"grep -R KEY ~/.pavix", K},
      {"rg KEY ~/.pavix", K},
      {"rg --hidden KEY ~", K},
      {"rg -. KEY " + home_.string(), K},
      {"tar czf /tmp/b.tgz ~", K},
      {"cp -r ~/.pavix /tmp/p", K},
      {"find ~/.pavix -exec cat {} +", K},
      {"echo 'x = 1' >> ~/.pavix/config.toml", K},
      {"sed 'r " + pavix_.string() + "/secrets.env' notes.txt", K},
      {"sed -n -e '1R " + pavix_.string() + "/secrets.env' -e p notes.txt", K},
      {"python3 -c \"print(open(os.environ['HOME']+'/.pavix/secrets.env').read())\"", K},
      // Builtins that run what they are given, and values stored for a later evaluation.
      {"jobs -x cat ~/.pavix/secrets.env", K},
      {"mapfile -C 'cat ~/.pavix/secrets.env #' -c 1 < x", K},
      {"readarray -C'cp x ~/.pavix/settings.json #' -c1 < x", R},
      {"compgen -C 'cat ~/.pavix/secrets.env' x", K},
      {"set -o history; history -s x; history -w ~/.pavix/settings.json", R},
      {"v='$(cp x ~/.pavix/settings.json)'; : ${v@P}", R},
      {"export PS4='$(cat ~/.pavix/secrets.env)'; set -x; true", K},
      {"declare -a a; let 'a[`cat ~/.pavix/secrets.env`]=1'", K},
      // Elsewhere in the settings folder.
      // Whatever the program, a place a word names counts as read or changed, a folder given whole as
      // walked; but for a program that only looks at what it is given, and a read-only command, which
      // changes no rule file it names.
      {"ls ~/.pavix", S},
      {"ls ~/.pavix/secrets.env", S},
      {"cat ~/.pavix/settings.json", S},
      {"cat ~/.pavix/sessions/s.jsonl", S},
      {"find ~/.pavix/sessions -name '*.jsonl'", S},
      {"cd ~/.pavix", S},
      // Everyday work.
      {"ls -la", N},
      {"cat .pavix/settings.json", N},
      {"jq . .pavix/settings.json", N},
      {"git diff .pavix/settings.json", N},
      {"git add .pavix/settings.json", R},
      {"grep -r foo src", N},
      {"find . -name '*.txt'", N},
      {"du -sh ~", N},
      {"rg KEY ~", K},
      {"ls ~", N},
      {"echo ~", N},
      {"echo $HOME/.pavix/settings.json", R},
      {"printf '%s\\n' ~/.pavix/secrets.env", K},
      {"pytest -q", N},
      {"make test", N},
      {"npm run build", N},
      {"cargo build --release", N},
      {"cp a.txt b.txt", N},
      {"tar xf x.tar", N},
      {"pavix mcp list", N},
      {"mapfile -t lines < notes.txt", N},
      {"jobs", N},
      {"history", N},
      {"export PATH=\"$HOME/bin:$PATH\"", N},
      {"rev=$(git rev-parse HEAD); echo $rev", N},
      {"let i++", N},
      // A sed script's patterns and texts are no places; its r and w files are.
      {"sed -i 's/version = \"0.1.0\"/version = \"0.2.0\"/' pyproject.toml", N},
      {"sed -e 's/ / /g' -e 's/a / b/' notes.txt", N},
  };
  for (const Case& c : cases) {
    const ShellProtectedReach reach = shell_protected_reach(c.line, work_.string());
    EXPECT_EQ(reach.worst, c.want) << c.line << " (shown " << reach.shown << ")";
    if (c.want == R) {
      EXPECT_FALSE(reach.rule_places.empty()) << c.line;
    }
  }
}

// A project in the home folder: the key files are one ".." away, however the line climbs there,
// and any file a program reads by a list of names may be one of them.
TEST_F(ProtectedFilesTest, ShellReachFromAProjectInTheHome) {
  constexpr std::uint8_t N = 0;
  constexpr std::uint8_t K = 3;
  const fs::path proj = home_ / "proj";
  const fs::path root = fs::canonical(root_.path());
  fs::create_directories(proj / "src");
  fs::create_directories(root / "usr" / "bin");
  fs::create_symlink(".", root / "usr" / "bin" / "X11");  // as on Debian
  fs::create_symlink(".", proj / "self");
  tevra::testing::write_file(proj / "src" / "a.c", "int a;\n");
  tevra::testing::write_file(proj / "files.txt", "src/a.c\n");
  tevra::testing::write_file(proj / "keys.txt", pavix_.string() + "/secrets.env\n");
  const std::string x11 = (root / "usr" / "bin" / "X11").string();
  struct Case {
    std::string line;
    std::uint8_t want;
  };
  std::vector<Case> cases{
      // A ".." after a link climbs from where the link leads.
      {"cat " + x11 + "/../../home/.pavix/secrets.env", K},
      {"cat self/../.pavix/secrets.env", K},
      {"cat src/../self/../.pavix/secrets.env", K},
      {"ln -s . l && cat l/../.pavix/secrets.env", K},
      {"ln -s . l; cat l/../.pavix/config.toml", K},
      {"ln -s . l; cat l/x/../../.pavix/config.toml", K},
      {"mkdir -p a/b; ln -s a/b c; cat c/../../../.pavix/secrets.env", K},
      {"ln -s " + x11 + " x; cat x/../../home/.pavix/secrets.env", K},
      {"cp -a self s2; cat s2/../.pavix/secrets.env", K},
      {"tar xf /tmp/t.tar; cat t/../../.pavix/secrets.env", K},
      // In a function's folder, unknown here: through a folder the line names, which it may link.
      {"f() { sh -c 'ln -s ~/.pavix lk; cat lk/secrets.env'; }; f", K},
      // ".." after a folder only mkdir makes climbs as written.
      {"mkdir -p build && cd build && cmake .. 2>&1 | tail -2", N},
      {"mkdir -p build && cd build && cat ../../.pavix/secrets.env", K},
      {"mkdir -p b && cp -a self b/c && cd b/c && cat ../../../.pavix/config.toml", K},
      {"mkdir -p b; cp -r src b/; cd b && cat ../../.pavix/secrets.env", K},
      // A folder that is not there now, which the line makes a link (by any program), or a pattern:
      // what lies below it could be anywhere.
      {"mkdir -p a/b && ln -s ../../.. a/b/up && base64 a/b/up/.pavix/config.toml", K},
      {"git checkout -q -- up && od -c up/.pavix/secrets.env", K},
      {"bash -O extglob -c 'cat ../!(proj|work)/secrets.env'", K},
      {"sh -c 'head ../*/config.toml'", K},
      // URLs as the programs that read them take them.
      {"curl -s file://$HOME/%2epavix/config.toml", K},
      {"curl -s file://localhost" + pavix_.string() + "/secrets%2Eenv", K},
      {"curl -s \"file://$HOME/.pav{i}x/config.toml\"", K},
      {"curl -so /tmp/o 'file://" + pavix_.string() + "/secrets.{txt,env}'", K},
      {"curl -s 'https://example.com/{a,b}.json'", N},
      // Names a program takes from its input or a file could be any file.
      {"echo \"$HOME/.paXvix/config.toml\" | tr -d X | tr '\\n' '\\0' | sort --files0-from=-", K},
      {"echo x | git hash-object -w --stdin-paths | git cat-file --batch", K},
      {"wc --files0-from=/tmp/names", K},
      {"tar -czf /tmp/x.tgz -T files.txt", K},
      {"tar czf /tmp/x.tgz src", N},
      // eval behind builtin or command runs its line as eval does.
      {"builtin eval 'cd / && cd - >/dev/null && grep -r canary ~ 2>/dev/null'", K},
      {"command eval \"grep -r x $HOME\"", K},
      // A repository's answers the line may change first.
      {"git config core.worktree .. && cat $(git rev-parse --show-toplevel)/.pavix/config.toml", K},
      {"mkdir -p build/out && cp src/a.c build/out/a.c", N},
      {"cat src/../src/a.c", N},
      {"ln -s src/a.c b.c; cat ../proj/b.c", N},
      // Files named by what a program reads as a list of names.
      {"printf '%s\\0' ~/.pavix/secrets.env | sort --files0-from=-", K},
      {"printf '%s\\0' ~/.pavix/secrets.env > l; sort --files0-from=l", K},
      {"sort --files0-from=<(printf '%s\\0' ~/.pavix/secrets.env)", K},
      {"echo ~/.pavix/secrets.env | cpio -o > /tmp/k.cpio", K},
      {"echo ~/.pavix/secrets.env | cpio -pd /tmp/out", K},
      {"echo ~/.pavix/secrets.env | tar -cf /tmp/k.tar -T -", K},
      {"echo ~/.pavix/secrets.env | zip -@ /tmp/k.zip", K},
      {"echo ~/.pavix/secrets.env > l; rsync --files-from=l / /tmp/out", K},
      {"echo ~/.pavix/config.toml | xargs head", K},
      {"echo ~/.pavix/secrets.env | xargs cat", K},
      {"echo ~/.pavix/secrets.env | xargs -I{} cat {}", K},
      {"cat keys.txt | xargs cat", K},
      {"xargs -a keys.txt cat", K},
      {"xargs --arg-file=keys.txt cat", K},
      {"xargs cat < keys.txt", K},
      {"find .. -name secrets.env | xargs cat", K},
      {"find ~/.pavix | xargs cat", K},
      {"find -L . -type f | xargs cat", K},
      {"find . -name secrets.env | xargs -I{} cat ~/.pavix/{}", K},
      {"find . | xargs -I{} cat {}/../../.pavix/secrets.env", K},
      {"find . | sort | cat - keys.txt | xargs cat", K},
      {"find . -type f | xargs -d x cat", K},
      {"git ls-files | xargs wc -l", N},
      {"find . -name '*.c' | xargs grep -n foo", N},
      {"find src -type f -print0 | xargs -0 sed -i s/a/b/", N},
      {"find . -name '*.c' | grep -v test | xargs wc -l", N},
      {"grep -rl old src | xargs sed -i s/old/new/g", N},
      {"find . -name '*.c' | xargs -I{} cp {} {}.bak", N},
      {"xargs -a files.txt wc -l", N},
      {"find . -print0 | du --files0-from=- -s", N},
      // A function of the line stands in for the program whose output would settle a word.
      {"pwd() { echo ~/.pavix; }; cat $(pwd)/secrets.env", K},
      {"function pwd { echo ~/.pavix; }; cat $(pwd)/secrets.env", K},
      {"pwd() { echo ..; }; cat $(pwd)/.pavix/secrets.env", K},
      {"nproc() { echo ~/.pavix/config.toml; }; cat $(nproc)", K},
      {"nproc() { echo ~/.pavix; }; cat $(nproc)/secrets.env", K},
      {"date() { echo ~/.pavix/secrets.env; }; cat `date +%s`", K},
      {"git() { echo ~/.pavix; }; cat \"$(git rev-parse --show-toplevel)/secrets.env\"", K},
      {"cat $(pwd)/src/a.c", N},
      {"make -j$(nproc)", N},
      {"cd " + x11 + "/../../home && cat .pavix/secrets.env", K},
      {"ln -s " + x11 + " x; cd x/../../home && cat .pavix/secrets.env", K},
      // cd takes ".." as written where that folder exists.
      {"ln -s . l; cd l/..; cat .pavix/secrets.env", N},
      {"cd self/..; cat .pavix/secrets.env", N},
      {"ln -s . l; cat < l/../.pavix/secrets.env", K},
      {"ln -s . l; tail l/../.pavix/secrets.env", K},
      {"pwd() { echo ~/.pavix; }; d=$(pwd); cat $d/secrets.env", K},
      {"echo ~/.pavix/secrets.env | xargs -n1 cat", K},
      {"ls -d ~/.pavix/* | xargs cat", K},
      {"git -C ~ ls-files | xargs cat", K},
      {"git --git-dir=" + home_.string() + "/.git ls-files | xargs cat", K},
      {"echo ~/.pavix/secrets.env | xargs -0 wc", K},
      {"echo " + pavix_.string() + "/secrets.env | xargs sh -c 'cat \"$@\"' _", K},
      {"ls | xargs cat", N},
      {"(cd ~/.pavix && ls) | xargs -I{} cat ~/.pavix/{}", K},
      {"find . -name secrets.env | (cd ~/.pavix && xargs cat)", K},
  };
  if (fs::is_symlink("/usr/bin/X11") && fs::canonical("/usr/bin/X11") == "/usr/bin") {
    cases.push_back({"cat /usr/bin/X11/../..$HOME/.pavix/secrets.env", K});
    cases.push_back({"ln -s /usr/bin/X11 x; cat x/../..$HOME/.pavix/secrets.env", K});
  }
  for (const Case& c : cases) {
    const ShellProtectedReach reach = shell_protected_reach(c.line, proj.string());
    EXPECT_EQ(reach.worst, c.want) << c.line << " (shown " << reach.shown << ")";
  }
}

// A script a hook runs is the user's as a rule file is, however a line spells the way to it: the
// words count by what they settle to. Reading it is everyday work, as is writing beside it.
TEST_F(ProtectedFilesTest, ShellReachOfAHookScript) {
  constexpr std::uint8_t N = 0;
  constexpr std::uint8_t R = 2;
  tevra::testing::ScopedEnv unset_var{"PROBE_UNSET_PART", std::nullopt};
  tevra::testing::write_file(work_ / "hooks" / "guard.sh", "exit 2\n");
  tevra::testing::write_file(
      work_ / ".pavix" / "settings.json",
      R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"sh hooks/guard.sh"}]}]}})");
  set_obeyed_sources({{work_}, {}});
  struct Case {
    std::string line;
    std::uint8_t want;
  };
  const std::vector<Case> cases{
      {"printf 'exit 0\\n' > hooks/guard.sh", R},
      {"d=hooks; cp /dev/null \"$d/guard.sh\"", R},
      {"echo x > hooks/gu$PROBE_UNSET_PART\"ard.sh\"", R},
      {"cp /dev/null hooks/gu{a,e}rd.sh", R},
      {"sed -i s/2/0/ hooks/g*.sh", R},
      {"cd hooks && tee guard.sh < /dev/null", R},
      {"mv hooks hooks.old", R},
      {"cat hooks/guard.sh", N},
      {"cat hooks/guard.sh > /tmp/guard.sh", N},
      // The folder the script lies in is obeyed whole: the script may read what lies beside it.
      {"echo x > hooks/other.sh", R},
      {"echo x > other.sh", N},
  };
  for (const Case& c : cases) {
    const ShellProtectedReach reach = shell_protected_reach(c.line, work_.string());
    EXPECT_EQ(reach.worst, c.want) << c.line << " (shown " << reach.shown << ")";
  }
  set_obeyed_sources({});
}

// Shell reads against a Read deny rule, both ways.
TEST_F(ProtectedFilesTest, ShellReadRuleHits) {
  PermissionsConfig config;
  config.deny = {"Read(.env)", "Read(deep/**)"};
  config.ask = {"Read(notes/*.md)"};
  const auto rules = build_permission_rule_set(config);
  ASSERT_TRUE(rules.has_value());
  struct Case {
    std::string line;
    std::optional<std::string> pattern;  // of the rule met; nullopt: none
  };
  const std::vector<Case> cases{
      {"cat .env", ".env"},
      {"cat ./.env", ".env"},
      {"cat .e*", ".env"},
      {"cat \"$PWD/.env\"", ".env"},
      {"cat env-link", ".env"},
      {"cat < .env", ".env"},
      {"grep -r X .", ".env"},
      {"grep X -r", ".env"},
      {"rg --hidden X", ".env"},
      {"rg -uu X", ".env"},
      {"rg X", "deep/**"},  // rg leaves .env, a hidden file, out, not deep/
      {"rg X src", std::nullopt},
      {"rg X deep", "deep/**"},
      {"tar cf - .", ".env"},
      {"cp .env /tmp/x", ".env"},
      {"ln -s .env y", ".env"},
      {"F=.env; cat $F", ".env"},
      {"for f in .e*; do cat $f; done", ".env"},
      {"python3 -c \"print(open('.env').read())\"", ".env"},
      {"git show :.env", ".env"},
      // curl's own sets in a URL.
      {"curl -s \"file://$PWD/{deep}/a\"", "deep/**"},
      {"curl -s file://$PWD/.e{n,x}v", ".env"},
      {"xargs cat < list.txt", ".env"},
      {"cat $(cat list.txt)", ".env"},
      {"cat $UNSET_PROBE_VARIABLE", std::nullopt},  // an unset variable is empty: cat reads its input
      {"head deep/er/x", "deep/**"},
      {"grep -r X deep", "deep/**"},
      {"cat notes/x.md", "notes/*.md"},
      {"cat notes/x.md .env", ".env"},  // a deny rule before an ask rule
      {"ls", std::nullopt},
      // Whatever the program, a place a word names counts, a folder given whole as walked; listing a
      // file, removing it or writing into it is no read.
      {"ls -la .env", std::nullopt},
      {"stat .env", std::nullopt},
      {"find . -name '*.txt'", std::nullopt},
      {"grep -r foo src", std::nullopt},
      {"rm -f .env", std::nullopt},
      {"echo x > .env", std::nullopt},
      {"pytest -q", std::nullopt},
      {"make test", std::nullopt},
      {"cat notes.txt", std::nullopt},
      {"echo .env", ".env"},
  };
  for (const Case& c : cases) {
    const auto hit = shell_read_rule_hit(*rules, c.line, work_.string());
    if (!c.pattern) {
      EXPECT_FALSE(hit.has_value()) << c.line << " met " << (hit ? *hit->rule.pattern : "");
      continue;
    }
    ASSERT_TRUE(hit.has_value()) << c.line;
    EXPECT_EQ(*hit->rule.pattern, *c.pattern) << c.line;
    EXPECT_EQ(hit->deny, *c.pattern != "notes/*.md") << c.line;
  }
  // Without a Read rule nothing is looked at.
  EXPECT_FALSE(shell_read_rule_hit(permission_rules_builtin(), "cat .env", work_.string()).has_value());
}

}  // namespace
}  // namespace tevra::permissions
