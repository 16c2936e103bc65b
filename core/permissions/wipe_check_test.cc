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

}  // namespace
}  // namespace tevra::permissions
