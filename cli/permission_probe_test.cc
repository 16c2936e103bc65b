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
  bool asked = false;        // the plain run said the call needs permission (and refused it)
  std::string tool_result;   // what the model got back for the call; empty when none
};

class PermissionProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".pavix");
    fs::create_directories(work_ / ".pavix");
    auto started = server_.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    testing::write_file(home_ / ".pavix" / "config.toml",
                        "default = \"fake\"\n\n[profiles.fake]\nprovider = \"openai_compat\"\nmodel = \"fake-model\"\n"
                        "api_key = \"test-key\"\nbase_url = \"" + server_.base_url() +
                            "/v1/chat/completions\"\n\n[discovery]\nalways_on = [\"run_bash\"]\n");
  }

  void write_settings(const json& settings) {
    testing::write_file(work_ / ".pavix" / "settings.json", settings.dump(2));
  }

  // A project hook that blocks every `run_bash` call its condition matches.
  static json blocking_hook(const std::string& condition) {
    return {{"PreToolUse",
             json::array({{{"matcher", "run_bash"},
                           {"hooks", json::array({{{"type", "command"},
                                                   {"command", "echo stopped by the probe hook >&2; exit 2"},
                                                   {"if", condition}}})}}})}};
  }

  // The model asks for `command` once, then ends; pavix runs in the work folder with nothing on
  // its standard input. A refused run ends without waiting for the model's reply to the refusal,
  // so that request may still reach the server during the next run: each run's prompt is its own,
  // only its own prompt gets the tool call, and only requests carrying it are read back.
  Probe run_command(const std::string& command) {
    Probe probe;
    const std::string prompt = "run the command (probe " + std::to_string(++runs_) + ")";
    const json script = json::array(
        {{{"match", prompt},
          {"blocks", json::array({{{"type", "tool_use"}, {"id", "call_1"}, {"name", "run_bash"},
                                   {"input", {{"command", command}}}}})}},
         {{"text", "done"}, {"repeat", true}}});
    auto scripted = server_.set_script_json(script);
    EXPECT_TRUE(scripted.has_value()) << scripted.error();
    const std::size_t before = server_.requests().size();

    platform::SpawnOptions options;
    options.argv = {PAVIX_BIN, "-p", prompt, "--approval-policy", "ask"};
    options.cwd = work_;
    auto env = platform::current_environment();
    platform::set_env_entry(env, "HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_HOME", home_.string());
    platform::set_env_entry(env, "TEVRA_LOG", std::nullopt);
    platform::set_env_entry(env, "TEVRA_TRACE_FILE", std::nullopt);
    platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
    options.env = std::move(env);
    options.stdin_mode = platform::Stdio::pipe;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
      ADD_FAILURE() << "spawn: " << child.error().to_string();
      return probe;
    }
    child->close_stdin();
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(30);
    auto output = platform::read_output(*child, read);
    auto status = child->wait(std::chrono::seconds(30));
    if (!status) {
      ADD_FAILURE() << "pavix did not end within 30 s";
      status = child->kill_group();
    }
    probe.code = status->code.value_or(-1);
    probe.err = output.err;
    probe.asked = probe.err.find("pavix: tool 'run_bash' (Exec) requires permission") != std::string::npos;
    const auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const json& messages = requests[i]["body"]["messages"];
      if (!messages.is_array() || messages.dump().find(prompt) == std::string::npos) continue;
      for (const json& m : messages) {
        if (m.value("role", "") == "tool") probe.tool_result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      }
    }
    return probe;
  }

  testing::TempDir root_{"pavix-probe"};
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
  fake_model::FakeModelServer server_;
  int runs_ = 0;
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
      EXPECT_EQ(p.tool_result, "denied by user") << p.err;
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
        << p.tool_result << "\n" << p.err;
  }
}

// Spellings of `rm x` that bash runs as rm: each meets a deny rule on rm, and a blocking hook
// whose condition is rm, while every other command is allowed.
TEST_F(PermissionProbe, WrappersAndPathsMeetDenyRulesAndHookConditions) {
  const std::vector<std::string> lines{
      "command rm x", "/bin/rm x",  "FOO=1 rm x",  "env rm x",          "exec rm x",        "nice rm x",
      "nohup rm x",   "time rm x",  "echo x | xargs rm", "'rm' x",      "eval 'rm x'",      "bash -c 'rm x'",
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
      EXPECT_TRUE(p.tool_result == "denied by user" || p.tool_result.starts_with("blocked by hook: stopped"))
          << p.tool_result << "\n" << p.err;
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
  for (const char* line : {"cat lnk/id_rsa", "head -n 1 key", "cat l?k/id_rsa", "grep -r KEY lnk",
                                 "tail -- lnk/id_rsa", "grep -f lnk/id_rsa notes.txt", "grep -R PROBE ."}) {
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
