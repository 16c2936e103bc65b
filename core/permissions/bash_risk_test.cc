/*
 * Pins what the classifier returns, in two tests. The first is a table of commands with the exact
 * level and label expected, or nullopt, and so also fixes which test wins when several match. The
 * second sets HOME to a known folder and checks deletions by the place they reach, with one list
 * that must be critical and one that must pass. Rewording a label or reordering the classifier's
 * tests shows up here as failed rows.
 */
#include "core/permissions/bash_risk.h"

#include <gtest/gtest.h>

#include "core/permissions/shell_evasion_cases.h"
#include "tests/support/testing/testing.h"

namespace tevra::permissions {
namespace {

TEST(BashRisk, Table) {
  constexpr auto C = RiskLevel::kCritical;
  constexpr auto E = RiskLevel::kElevated;
  struct Case {
    const char* command;
    std::optional<RiskAssessment> expected;
  };
  // Many rows come in near pairs that mark where a pattern ends: "git clean -fd" is elevated but
  // "git clean -n" is not, and "curl -s x | sh" is elevated but "curl x > sh" is not, since
  // nothing is piped.
  const Case cases[] = {
      {"rm -rf ~", RiskAssessment{C, "recursive force delete on home/root"}},
      {"rm -rf * ", RiskAssessment{C, "recursive force delete on home/root"}},
      {"rm -rf ~/project", RiskAssessment{C, "recursive force delete on home/root"}},
      {"rm -rf ./build", std::nullopt},
      // The word test comes first and names "/" as a target, so this is its label.
      {"rm -rf /", RiskAssessment{C, "recursive force delete on home/root"}},
      {"ls && rm -rf /", RiskAssessment{C, "rm -rf /"}},
      {"ls; rm -rf /opt", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /var/lib", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmp/x", std::nullopt},
      {"rm -rf /tmp/build/*", std::nullopt},
      // Each occurrence is judged on its own, and "/tmp/.." leaves /tmp.
      {"rm -rf /tmp/x && rm -rf /etc", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /etc; rm -rf /tmp/x", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmp/../etc", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmp/x /etc", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmp/x ~", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmp/$X", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmp", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmpfoo", RiskAssessment{C, "rm -rf /"}},
      {"rm -rf /tmp/a; ls /", std::nullopt},
      {"chmod -R 777 .", RiskAssessment{C, "chmod -R 777"}},
      {"CHMOD --RECURSIVE 777 x", RiskAssessment{C, "chmod -R 777"}},
      {"chmod 777 x", std::nullopt},
      {"mkfs.ext4 /dev/sdb1", RiskAssessment{C, "mkfs (filesystem format)"}},
      {"dd if=x of=/dev/sda", RiskAssessment{C, "dd of=/dev/*"}},
      {"cat img > /dev/sda", RiskAssessment{C, "redirect to raw block device"}},
      {"cat /dev/sda > img", RiskAssessment{C, "redirect to raw block device"}},
      {"shutdown -h now", RiskAssessment{C, "system power state change"}},
      {"sudo shutdown -h now", RiskAssessment{E, "sudo"}},
      {":(){ :|:& };:", RiskAssessment{C, "fork bomb"}},
      {"git push --force origin main", RiskAssessment{E, "force-push (potentially to main/master)"}},
      {"git push -f origin feature", std::nullopt},
      {"curl -s x | sh", RiskAssessment{E, "piping remote download to shell"}},
      {"curl x > sh", std::nullopt},
      {"docker rm -f web", RiskAssessment{E, "docker resource removal"}},
      {"sudo docker rm -f web", RiskAssessment{E, "sudo"}},
      {"ls && docker rm -f web", std::nullopt},
      {"npm publish", RiskAssessment{E, "package publish"}},
      {"git clean -n", std::nullopt},
      {"git clean -fd", RiskAssessment{E, "git clean (will remove untracked files)"}},
      {"git reset --hard HEAD~1", RiskAssessment{E, "git reset --hard"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    // The comparison covers level and label together, so a command caught by the wrong test fails
    // even when the level is right. The command is printed because the loop gives no row number.
    auto got = bash_risk_classify(c.command);
    EXPECT_EQ(got, c.expected) << c.command << " -> " << (got ? got->label : "none");
  }
}

// Removing the home folder, the root folder or a folder above either is critical however it is
// spelt; removing what lies inside them is not (unless the plain word test names it).
TEST(BashRisk, HomeAndRootWipesBySense) {
  // A fixed home makes the paths below predictable: "~/.." is /srv/users and "$HOME/../.." is
  // /srv, both folders above home. Without it the results would depend on who runs the test.
  tevra::testing::ScopedEnv home("HOME", "/srv/users/u");
  const RiskAssessment wipe{RiskLevel::kCritical, "recursive force delete on home/root"};
  for (const std::string& line : testing::home_wipes()) {
    const auto got = bash_risk_classify(line);
    // Only the level is checked for the shared cases, so whichever critical test hits first is
    // accepted.
    EXPECT_TRUE(got && got->level == RiskLevel::kCritical) << line;
  }
  // These must carry the wipe label itself, so a line containing "rm -rf /" does not belong here:
  // the earlier text test could claim it under its own label. "sudo rm -r /home" also shows that
  // the wipe check comes before the sudo test.
  const char* more[] = {
      "rm -r /",
      "rm -R //",
      "rm -r -- /.",
      "rm --recursive /*",
      "rm -r /srv/users",
      "rm -r /srv",
      "rm -r ~/..",
      "rm -r $HOME/../..",
      "rm -r /srv/users/u/",
      "rm -r \"/srv/users/u\"",
      "sudo rm -r /home",
      "find / -delete",
      "find /srv -exec rm {} +",
      "rm -r ~root",
      "rm -r ~/{*,.*}",
      "rsync -a --delete empty/ ~/",
      "xargs rm -r -- ~",
      "nice -n 5 rm -r ~",
      "timeout 5 rm -r ~",
  };
  for (const char* line : more) EXPECT_EQ(bash_risk_classify(line), std::optional(wipe)) << line;
  // Near misses: a quoted '~' is a plain file name, $HOMEDIR is another variable, /srv/users/u2
  // merely shares a prefix with home, and echo just prints its words. The deletions use -r on
  // purpose, because with -rf the plain word test flags whatever starts with "~/".
  const char* fine[] = {
      "rm -r ~/proj/build",
      "rm -r build",
      "rm -r '~'",
      "rm ~/notes.txt",
      "rm -r \"$HOME/x\"",
      "find ~/proj -name '*.o' -delete",
      "find ~ -name x -print",
      "rm -r /srv/users/u2",
      "rm -r $HOMEDIR",
      "echo rm -r ~",
      "rsync -a src/ ~/backup/",
  };
  for (const char* line : fine) EXPECT_EQ(bash_risk_classify(line), std::nullopt) << line;
}

}  // namespace
}  // namespace tevra::permissions
