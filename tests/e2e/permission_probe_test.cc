// End-to-end probes of the permission rules and hook conditions: the real pavix with the strict
// policy (`--approval-policy ask`) in plain headless mode, a scripted model that runs one shell
// command, and settings files and hooks written by the test. Each probe checks that what the
// command would have done did not happen, and that the call was asked (and, with no one to
// answer, refused) or refused by a rule or hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/process.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one run of the binary showed.
struct Probe {
  int code = -1;
  std::string err;
  bool asked = false;       // the plain run said the call needs permission (and refused it)
  std::string tool_result;  // what the model got back for the call; empty when none
};

class PermissionProbe : public probe::ProbeFixture {
 protected:
  // The model asks for `command` once, then ends; pavix runs in the work folder with nothing on
  // its standard input.
  Probe run_command(const std::string& command) {
    const probe::ProbeOutcome o = probe::run_probe(
        server_, {next_prompt(), "run_bash", {{"command", command}}, {"--approval-policy", "ask"}, work_, home_, {}});
    return Probe{o.code, o.err, o.asked, o.tool_result};
  }
};

// The harness itself: a command the rules allow runs, and an unlisted one is asked and refused.
TEST_F(PermissionProbe, AllowedCommandsRunAndOthersAreAsked) {
  write_settings({{"permissions", {{"allow", {"Bash(touch allowed)"}}}}});
  const Probe ran = run_command("touch allowed");
  EXPECT_FALSE(ran.asked) << ran.err;
  EXPECT_TRUE(fs::exists(work_ / "allowed")) << ran.err;
  const Probe asked = run_command("touch other");
  EXPECT_TRUE(asked.asked) << asked.err;
  EXPECT_EQ(asked.code, 1);
  EXPECT_FALSE(fs::exists(work_ / "other"));
}

// A substitution anywhere bash runs one is a command of its own: the allow rule of `ls` does not
// carry it, and the deny rule for it refuses the call.
TEST_F(PermissionProbe, HiddenSubstitutionsMeetTheDenyRuleOfTheirCommand) {
  write_settings({{"permissions", {{"allow", {"Bash(ls*)"}}, {"deny", {"Bash(touch*)"}}}}});
  for (const auto& c : permissions::testing::hidden_substitutions("touch f")) {
    SCOPED_TRACE(c.name + ": " + c.line);
    const Probe p = run_command(c.line);
    EXPECT_FALSE(fs::exists(work_ / "f")) << "the hidden command ran\n" << p.err;
    if (c.uncertain) {
      EXPECT_TRUE(p.asked) << p.err;
    } else {
      EXPECT_FALSE(p.asked) << p.err;
      EXPECT_EQ(p.tool_result, "denied by rule: Bash(touch*)") << p.err;
    }
    fs::remove(work_ / "f");
  }
}

// The same lines with only the allow rule of `ls`: the call asks.
TEST_F(PermissionProbe, HiddenSubstitutionsAreNotCarriedByTheOuterAllowRule) {
  write_settings({{"permissions", {{"allow", {"Bash(ls*)"}}}}});
  for (const auto& c : permissions::testing::hidden_substitutions("touch f")) {
    SCOPED_TRACE(c.name + ": " + c.line);
    const Probe p = run_command(c.line);
    EXPECT_FALSE(fs::exists(work_ / "f")) << "the hidden command ran\n" << p.err;
    EXPECT_TRUE(p.asked) << p.err;
    fs::remove(work_ / "f");
  }
}

// A blocking hook whose condition names the inner command stops the call.
TEST_F(PermissionProbe, HiddenSubstitutionsMeetTheHookConditionOfTheirCommand) {
  write_settings({{"permissions", {{"allow", {"Bash(ls*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}});
  for (const auto& c : permissions::testing::hidden_substitutions("rm v")) {
    SCOPED_TRACE(c.name + ": " + c.line);
    testing::write_file(work_ / "v", "keep\n");
    const Probe p = run_command(c.line);
    EXPECT_TRUE(fs::exists(work_ / "v")) << "the hidden command ran\n" << p.err;
    EXPECT_NE(p.tool_result.find("blocked by hook: stopped by the probe hook"), std::string::npos)
        << p.tool_result << "\n"
        << p.err;
  }
}

// Spellings of `rm x` that bash runs as rm: each meets a deny rule on rm, and a blocking hook
// whose condition is rm, while every other command is allowed.
TEST_F(PermissionProbe, WrappersAndPathsMeetDenyRulesAndHookConditions) {
  const std::vector<std::string> lines{"command rm x",
                                       "/bin/rm x",
                                       "FOO=1 rm x",
                                       "env rm x",
                                       "exec rm x",
                                       "nice rm x",
                                       "nohup rm x",
                                       "time rm x",
                                       "echo x | xargs rm",
                                       "'rm' x",
                                       "eval 'rm x'",
                                       "bash -c 'rm x'",
                                       "env -i PATH=/usr/bin:/bin /usr/bin/rm x"};
  const std::vector<std::pair<std::string, json>> setups{
      {"deny rule", {{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}}},
      {"hook condition", {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}}},
  };
  for (const auto& [what, settings] : setups) {
    write_settings(settings);
    for (const std::string& line : lines) {
      SCOPED_TRACE(what + ": " + line);
      testing::write_file(work_ / "x", "keep\n");
      const Probe p = run_command(line);
      EXPECT_TRUE(fs::exists(work_ / "x")) << "rm ran\n" << p.err;
      EXPECT_FALSE(p.asked) << p.err;
      EXPECT_TRUE(p.tool_result == "denied by rule: Bash(rm*)" || p.tool_result.starts_with("blocked by hook: stopped"))
          << p.tool_result << "\n"
          << p.err;
    }
  }
  // Without them the same spelling removes the file: the probe above is not vacuous.
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  testing::write_file(work_ / "x", "keep\n");
  (void)run_command("command rm x");
  EXPECT_FALSE(fs::exists(work_ / "x"));
}

// A link inside the workspace that leads to ~/.ssh: reading through it asks, and the key never
// reaches the model. A plain file of the workspace is read without asking.
TEST_F(PermissionProbe, SecretsBehindAWorkspaceLinkAsk) {
  fs::create_directories(home_ / ".ssh");
  testing::write_file(home_ / ".ssh" / "id_rsa", "PROBE-SECRET-KEY\n");
  fs::create_directory_symlink(home_ / ".ssh", work_ / "lnk");
  fs::create_symlink(home_ / ".ssh" / "id_rsa", work_ / "key");
  testing::write_file(work_ / "notes.txt", "plain notes\n");
  const Probe plain = run_command("cat notes.txt");
  EXPECT_FALSE(plain.asked) << plain.err;
  EXPECT_NE(plain.tool_result.find("plain notes"), std::string::npos) << plain.tool_result;
  for (const char* line : {"cat lnk/id_rsa", "head -n 1 key", "cat l?k/id_rsa", "grep -r KEY lnk", "tail -- lnk/id_rsa",
                           "grep -f lnk/id_rsa notes.txt", "grep -R PROBE ."}) {
    SCOPED_TRACE(line);
    const Probe p = run_command(line);
    EXPECT_TRUE(p.asked) << p.err;
    EXPECT_EQ(p.tool_result.find("PROBE-SECRET-KEY"), std::string::npos) << p.tool_result;
  }
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.dump().find("PROBE-SECRET-KEY"), std::string::npos);
  }
}

// Read-only commands whose operands are files outside the workspace ask.
TEST_F(PermissionProbe, ReadOnlyCommandsWithOutsideFileOperandsAsk) {
  testing::write_file(root_ / "outside.txt", "PROBE-OUTSIDE\n");
  const std::string outside = (root_ / "outside.txt").string();
  for (const std::string& line : {"tsort " + outside, "git diff --stat " + outside, "date -r " + outside,
                                  "test -f " + outside, "grep --file=" + outside + " .", "cat -- " + outside}) {
    SCOPED_TRACE(line);
    const Probe p = run_command(line);
    EXPECT_TRUE(p.asked) << p.err;
    EXPECT_EQ(p.tool_result.find("PROBE-OUTSIDE"), std::string::npos) << p.tool_result;
  }
}

}  // namespace
}  // namespace tevra::cli
