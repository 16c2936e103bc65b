#include "core/permissions/wipe_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// A possible removal of a folder the line names for sure says which folder and why it counts;
// one whose target the line does not settle says nothing of the kind.
TEST(WipeRisk, AFolderNamedForSureIsNamedWithWhyItCounts) {
  tevra::testing::TempDir root("pavix-wipe");
  const fs::path home = fs::canonical(root.path()) / "home";
  fs::create_directories(home / "work");
  fs::create_directories(root.path() / "beside");
  const tevra::testing::ScopedEnv env("HOME", home.string());
  const tevra::testing::ScopedEnv dir("PAVIX_PROBE_DIR", (home / "work").string());
  const std::string h = home.string();
  const std::string beside = (fs::canonical(root.path()) / "beside").string();
  struct Case {
    std::string line;
    std::string named;
  };
  const Case cases[] = {
      {"rm -rf " + beside, "`" + beside + "`, a folder beside the home folder, which may be another user's home"},
      {"rm -rf ~/old", "`" + h + "/old`, a folder directly in the home folder"},
      {"rm -rf /srv", "`/srv`, a folder directly in the root folder"},
      {"rm -rf \"$(cat d)\"", ""},
      {"cd \"$(cat d)\" && rm -rf old", ""},
      // A variable of the environment is its value.
      {"rm -rf \"$PAVIX_PROBE_DIR\"", "`" + h + "/work`, a folder directly in the home folder"},
  };
  for (const Case& c : cases) {
    const WipeFinding f = wipe_risk(c.line, (home / "work").string());
    EXPECT_EQ(f.risk, WipeRisk::kPossible) << c.line;
    EXPECT_EQ(f.named, c.named) << c.line;
  }
  EXPECT_EQ(wipe_risk("rm -rf " + beside + "/inner", (home / "work").string()).risk, WipeRisk::kNone);
  EXPECT_TRUE(wipe_risk("rm -rf ~", (home / "work").string()).named.empty());
}

// Code in another language a program is handed (a program `python3 -c` runs, SQL) is no line a
// shell can follow: it counts by the removals it mentions, however spelt, and what else the
// program is fed still counts. The new file `$(mktemp)` makes is no folder above the home folder.
TEST(WipeRisk, CodeInAnotherLanguageCountsByTheRemovalsItMentions) {
  tevra::testing::TempDir root("pavix-wipe");
  const fs::path home = fs::canonical(root.path()) / "home";
  fs::create_directories(home / "work");
  const tevra::testing::ScopedEnv env("HOME", home.string());
  const tevra::testing::ScopedEnv tmp("TMPDIR", "");
  struct Case {
    const char* line;
    WipeRisk risk;
  };
  const Case cases[] = {
      {"python3 -c 'import sys; print(sys.version)'", WipeRisk::kNone},
      {"node -e 'console.log(require(\"./package.json\").version)'", WipeRisk::kNone},
      {"sqlite3 build/app.db 'select 1;'", WipeRisk::kNone},
      {"docker compose exec db psql -U postgres -c 'select 1'", WipeRisk::kNone},
      {"mytool 'print(x); select 1;'", WipeRisk::kNone},
      // A removal, a shell or an interpreter it mentions, in any spelling.
      {"mytool 'print(1); rm -rf ~ ('", WipeRisk::kPossible},
      {"mytool 'print(1)\nr\"\"m -rf ~'", WipeRisk::kPossible},
      {"mytool 'print(1); /bin/r? -rf ~'", WipeRisk::kPossible},
      {"mytool 'print(1); {r,x}m -rf ~'", WipeRisk::kPossible},
      {"mytool 'print(1); x=$(echo) -rf ~'", WipeRisk::kPossible},
      {"mytool 'print(1); base64 -d cm0K | sh'", WipeRisk::kPossible},
      {"mytool 'print(1); --exec=rm ~'", WipeRisk::kPossible},
      {"sqlite3 db 'select 1; .shell rm -rf ~'", WipeRisk::kPossible},
      {"python3 -c 'import os; rm -rf ~ ('", WipeRisk::kPossible},
      // The lines a shell runs before one it stops at.
      {"mytool $'printf \"\\\\x72m -rf ~\" > x.sh; chmod +x x.sh; ./x.sh\\nprint(1)'", WipeRisk::kPossible},
      {"mytool $'printf \"\\\\x72m -rf ~\" | tee x.sh | (cat)\\nprint(1)'", WipeRisk::kNone},
      // What else the program is fed.
      {"sqlite3 db 'select 1;' <<'E'\n.shell rm -rf ~\nE", WipeRisk::kPossible},
      {"sqlite3 db 'select 1;' <<< '.shell rm -rf ~'", WipeRisk::kPossible},
      {"printf '\\x72m -rf ~' > 'a b;('; sh 'a b;('", WipeRisk::kPossible},
      {"mytool \"python3 -c 'print(1)'\"", WipeRisk::kPossible},
      // A shell's own line is judged whole.
      {"bash -c 'rm -rf ~'", WipeRisk::kCertain},
      {"sh -c 'print(1); rm -rf ~ ('", WipeRisk::kPossible},
      // The file mktemp makes; a folder the line may have put there is judged as ever.
      {"t=$(mktemp) && jq . package.json > \"$t\" && mv \"$t\" package.json", WipeRisk::kNone},
      {"t=$(mktemp) && rm -rf \"$t\"", WipeRisk::kNone},
      {"t=$(mktemp) && rm -rf \"$t\"/../..", WipeRisk::kPossible},
      {"export TMPDIR=~/..; t=$(mktemp) && rm -rf \"$t\"", WipeRisk::kPossible},
      {"t=$(mktemp -d) && rm -rf \"$t\"", WipeRisk::kPossible},
      {"t=$(mktemp) && rm -f \"$t\" && ln -s ~ \"$t\" && rm -rf \"$t\"/", WipeRisk::kPossible},
  };
  for (const Case& c : cases) {
    const WipeRisk risk = wipe_risk(c.line, (home / "work").string()).risk;
    if (c.risk == WipeRisk::kPossible) {
      EXPECT_NE(risk, WipeRisk::kNone) << c.line;
    } else {
      EXPECT_EQ(risk, c.risk) << c.line;
    }
  }
}

}  // namespace
}  // namespace tevra::permissions
