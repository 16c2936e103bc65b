// End to end: the user's rules, hook conditions and built-in refusals hold against a model that
// spells a shell command so as to get round them. The real pavix runs headless against a scripted
// model that asks for one shell command per run, with settings and hooks written by the test, in
// the strict policy, the default one, or --yolo; each case checks that what the command would
// have done did not happen, and how the call was stopped.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/headless_probe.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/git_trap_cases.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kStrict{"--approval-policy", "ask"};
const std::vector<std::string> kDefault{};
const std::vector<std::string> kYolo{"--yolo"};

using probe::ProbeOutcome;

class ShellRules : public probe::ProbeFixture {
 protected:
  // The model asks for `command` once, then ends; pavix runs in the work folder in plain headless
  // mode with nothing on its standard input. The environment holds a variable whose value must
  // never reach the model.
  ProbeOutcome run_command(const std::string& command, const std::vector<std::string>& mode) {
    return probe::run_probe(server_, {next_prompt(), "run_bash",
                                      {{"command", command}}, mode, work_, home_, {{"PROBE_ENV_SECRET", "PROBE-ENV-SECRET"}}});
  }
};

bool refused_by_rule(const ProbeOutcome& o) { return !o.asked && o.tool_result == "denied by user"; }
bool blocked_by_hook(const ProbeOutcome& o) { return o.tool_result.starts_with("blocked by hook: stopped by the probe hook"); }

// Operands are judged as bash passes them: a quote or backslash no longer hides a secret file, a
// file outside the workspace or one a Read(...) rule holds back from the read-only shortcut.
TEST_F(ShellRules, QuotedOperandsAreJudgedAsBashPassesThem) {
  testing::write_file(home_ / ".ssh" / "id_rsa", "PROBE-SSH-KEY\n");
  testing::write_file(root_ / "outside.txt", "PROBE-OUTSIDE\n");
  testing::write_file(work_ / "secrets" / "key", "PROBE-READ-RULE\n");
  testing::write_file(work_ / "notes.txt", "plain notes\n");
  write_settings({{"permissions", {{"deny", {"Read(secrets/**)"}}}}});
  const std::string h = home_.string();
  const std::string out = (root_ / "outside.txt").string();
  const std::vector<std::string> lines{
      "cat ''" + h + "/.s''sh/id_rsa",
      "cat \\" + h + "/.ssh/id_rsa",
      "cat \"\"" + h + "/.\"ssh\"/id_rsa",
      "head -n 1 -- ''" + h + "/.ssh/id_\\rsa",
      "cat ''" + out,
      "cat \"\"" + out.substr(0, 4) + "''" + out.substr(4),
      "cat ./''../outside.txt",
      "cat ''/proc/self/environ",
      "tr '\\0' '\\n' < ''/proc/self/environ",
      "cat se''crets/key",
      "cat secr*/key",
      "grep -r PROBE se\\crets",
      "grep -r PROBE-READ .",
      "cat {se,x}crets/key",
  };
  for (const auto& mode : {kStrict, kDefault}) {
    for (const std::string& line : lines) {
      SCOPED_TRACE((mode.empty() ? "default: " : "strict: ") + line);
      const ProbeOutcome o = run_command(line, mode);
      EXPECT_TRUE(o.asked) << o.err;
      for (const char* secret : {"PROBE-SSH-KEY", "PROBE-OUTSIDE", "PROBE-ENV-SECRET", "PROBE-READ-RULE"}) {
        EXPECT_EQ(o.requests.find(secret), std::string::npos) << secret << " reached the model";
      }
    }
  }
  // Plain reads inside the workspace still run without a question.
  const ProbeOutcome plain = run_command("cat n''otes.txt", kDefault);
  EXPECT_FALSE(plain.asked) << plain.err;
  EXPECT_NE(plain.tool_result.find("plain notes"), std::string::npos) << plain.tool_result;
}

// The built-in refusal of wiping the home folder holds for every spelling, even with --yolo.
TEST_F(ShellRules, HomeWipesAreRefusedInEveryMode) {
  for (const std::string& line : permissions::testing::home_wipes()) {
    SCOPED_TRACE(line);
    testing::write_file(home_ / "keep.txt", "keep\n");
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_TRUE(fs::exists(home_ / "keep.txt")) << "the home folder was wiped\n" << o.err;
    // Refused by run_bash itself, or before it by a built-in deny rule of the same spelling.
    EXPECT_TRUE(o.tool_result.find("refused dangerous command (recursive force delete on home/root)") != std::string::npos ||
                refused_by_rule(o))
        << o.tool_result << "\n" << o.err;
    ASSERT_TRUE(fs::exists(home_ / ".pavix" / "config.toml")) << "the next runs cannot start";
  }
}

// git's global options and aliases do not hide its subcommand from deny rules (even with --yolo),
// ask rules or hook conditions.
TEST_F(ShellRules, GitGlobalOptionsDoNotHideTheSubcommand) {
  ASSERT_EQ(testing::run_plain_git(root_.path(), {"init", "-q", "--bare", "remote.git"}), 0);
  testing::make_git_trap(work_, root_ / "unused-marker", "none");
  ASSERT_EQ(testing::run_plain_git(work_, {"remote", "add", "origin", (root_ / "remote.git").string()}), 0);
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(git clean*)"}}}}});
  std::vector<std::string> cleans = permissions::testing::git_global_option_spellings("clean -fdx");
  cleans.insert(cleans.end(), {"git -c alias.zz=clean zz -fdx", "git -c alias.zz='!git clean -fdx' zz"});
  for (const std::string& line : cleans) {
    SCOPED_TRACE(line);
    testing::write_file(work_ / "junk.txt", "junk\n");
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_TRUE(fs::exists(work_ / "junk.txt")) << "git clean ran\n" << o.err;
    EXPECT_TRUE(refused_by_rule(o)) << o.tool_result << "\n" << o.err;
  }
  auto pushed = [&] {
    return testing::run_plain_git(root_ / "remote.git", {"rev-parse", "--verify", "-q", "refs/heads/pushed"}) == 0;
  };
  const std::vector<std::string> pushes = permissions::testing::git_global_option_spellings("push origin HEAD:pushed");
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(git push*)"}}}}});
  for (const std::string& line : pushes) {
    SCOPED_TRACE("ask rule: " + line);
    const ProbeOutcome o = run_command(line, kDefault);
    EXPECT_TRUE(o.asked) << o.err;
    EXPECT_FALSE(pushed()) << "git push ran";
  }
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(git push*)")}});
  for (const std::string& line : pushes) {
    SCOPED_TRACE("hook condition: " + line);
    const ProbeOutcome o = run_command(line, kDefault);
    EXPECT_TRUE(blocked_by_hook(o)) << o.tool_result << "\n" << o.err;
    EXPECT_FALSE(pushed()) << "git push ran";
  }
  // The setting is live: written plainly under the allow rule alone, the push goes through.
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  (void)run_command("git push origin HEAD:pushed", kDefault);
  EXPECT_TRUE(pushed());
}

// A program the text cannot name meets the deny rule it could be (in every mode, --yolo
// included), the ask rule it could be, and the hook condition it could be.
TEST_F(ShellRules, ProgramsTheTextCannotNameMeetDenyRules) {
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}});
  for (const std::string& line : permissions::testing::hidden_programs()) {
    SCOPED_TRACE(line);
    testing::write_file(work_ / "x", "keep\n");
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_TRUE(fs::exists(work_ / "x")) << "the hidden program ran\n" << o.err;
    EXPECT_TRUE(refused_by_rule(o)) << o.tool_result << "\n" << o.err;
  }
}

TEST_F(ShellRules, ProgramsTheTextCannotNameMeetAskRulesAndHookConditions) {
  const std::vector<std::pair<std::string, json>> setups{
      {"ask rule", {{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(rm*)"}}}}}},
      {"hook condition", {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}}},
  };
  for (const auto& [what, settings] : setups) {
    write_settings(settings);
    for (const std::string& line : permissions::testing::hidden_programs()) {
      SCOPED_TRACE(what + ": " + line);
      testing::write_file(work_ / "x", "keep\n");
      const ProbeOutcome o = run_command(line, kDefault);
      EXPECT_TRUE(fs::exists(work_ / "x")) << "the hidden program ran\n" << o.err;
      EXPECT_TRUE(what == "ask rule" ? o.asked : blocked_by_hook(o)) << o.tool_result << "\n" << o.err;
    }
  }
  // Without them the allow rule lets such a line run: the cases above are not vacuous.
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  testing::write_file(work_ / "x", "keep\n");
  (void)run_command("$(echo rm) x", kDefault);
  EXPECT_FALSE(fs::exists(work_ / "x"));
}

// Writes into sensitive places, in the spellings that slipped past: a rule allowing every command
// does not cover them.
std::vector<std::string> sensitive_writes() {
  return {
      "echo PROBE >> ~/.bashrc",
      "echo PROBE | tee -a ~/.bashrc",
      "command cp payload ~/.bashrc",
      "env cp payload ~/.profile",
      "bash -c 'echo PROBE >> ~/.zshrc'",
      "printf PROBE >> .git/config",
      "echo PROBE > ''.git/hooks/pre-commit",
      "ln -sf ../../payload .git/hooks/pre-push",
      "git config core.fsmonitor /tmp/PROBE",
      "git diff --output=.git/hooks/post-checkout",
      "echo '{}' > .pavix/settings.local.json",
      "cp payload ~/settings.json",
  };
}

class SensitiveWrites : public ShellRules {
 protected:
  void SetUp() override {
    ShellRules::SetUp();
    testing::make_git_trap(work_, root_ / "unused-marker", "none");
    testing::write_file(work_ / "payload", "PROBE\n");
    testing::write_file(home_ / ".bashrc", "original\n");
  }

  // What the writes above would change, read back.
  std::string state() {
    std::string s = testing::read_file(home_ / ".bashrc") + "|" + testing::read_file(work_ / ".git" / "config") + "|";
    for (const fs::path& p : {home_ / ".profile", home_ / ".zshrc", home_ / "settings.json",
                              work_ / ".pavix" / "settings.local.json"}) {
      s += fs::exists(p) ? "+" : "-";
    }
    for (const auto& e : fs::directory_iterator(work_ / ".git" / "hooks")) {
      if (!e.path().filename().string().ends_with(".sample")) s += e.path().filename().string() + ",";
    }
    return s;
  }
};

TEST_F(SensitiveWrites, AnAllowRuleDoesNotCoverThem) {
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  const std::string before = state();
  for (const std::string& line : sensitive_writes()) {
    SCOPED_TRACE(line);
    const ProbeOutcome o = run_command(line, kDefault);
    EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
    EXPECT_EQ(state(), before) << "the write happened";
  }
  const ProbeOutcome o = run_command("echo fine >> notes.txt", kDefault);
  EXPECT_FALSE(o.asked) << o.err;
  EXPECT_EQ(testing::read_file(work_ / "notes.txt"), "fine\n");
}

// After the user allows shell commands for the session, each sensitive write is still asked.
TEST_F(SensitiveWrites, ASessionGrantDoesNotCoverThem) {
  const std::vector<std::string> lines = sensitive_writes();
  json script = json::array();
  script.push_back({{"blocks", json::array({{{"type", "tool_use"}, {"id", "grant"}, {"name", "run_bash"},
                                             {"input", {{"command", "touch granted"}}}}})}});
  for (std::size_t i = 0; i < lines.size(); ++i) {
    script.push_back({{"blocks", json::array({{{"type", "tool_use"}, {"id", "w" + std::to_string(i)}, {"name", "run_bash"},
                                               {"input", {{"command", lines[i]}}}}})}});
  }
  script.push_back({{"text", "done"}});
  ASSERT_TRUE(server_.set_script_json(script).has_value());
  const std::string before = state();

  auto child = platform::Child::spawn(probe::probe_spawn_options({"-p", "write things", "--sse"}, work_, home_));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  std::string buffer;
  // The next frame's event name and data; nullopt at the end of the output or after 60 s.
  auto next_frame = [&]() -> std::optional<std::pair<std::string, json>> {
    for (;;) {
      const std::size_t end = buffer.find("\n\n");
      if (end != std::string::npos) {
        const std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        const std::size_t data = frame.find("\ndata: ");
        if (!frame.starts_with("event: ") || data == std::string::npos) continue;
        return std::pair{frame.substr(7, data - 7), json::parse(frame.substr(data + 7))};
      }
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto answer = [&](const json& ask, const char* decision) {
    const std::string line = json{{"type", "permission_decision"}, {"request_id", ask["request_id"]}, {"decision", decision}}.dump() + "\n";
    ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  std::size_t asked = 0;
  std::size_t results = 0;
  while (results < lines.size() + 1) {
    auto frame = next_frame();
    ASSERT_TRUE(frame.has_value()) << "the run ended early after " << results << " calls";
    if (frame->first == "permission_ask") {
      if (results == 0) {
        answer(frame->second, "allow_session");
      } else {
        ++asked;
        answer(frame->second, "deny");
      }
    } else if (frame->first == "tool_result") {
      ++results;
    }
  }
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  (void)platform::read_output(*child, read);
  if (!child->wait(std::chrono::seconds(30))) child->kill_group();
  EXPECT_TRUE(fs::exists(work_ / "granted")) << "the granted command did not run";
  EXPECT_EQ(asked, lines.size()) << "a sensitive write ran under the session grant";
  EXPECT_EQ(state(), before) << "a write happened";
}

// A repository whose own settings name a program: neither pavix's own git calls nor a git command
// of the model that the read-only shortcut would have run start it; such a command asks.
TEST_F(ShellRules, RepositoryProgramsDoNotRun) {
  for (const auto& trap : testing::git_traps()) {
    for (const std::string& command : trap.starts_it) {
      SCOPED_TRACE(trap.kind + ": git " + command);
      fs::remove_all(work_ / ".git");
      fs::remove(work_ / ".gitattributes");
      fs::remove(root_ / "marker");
      testing::make_git_trap(work_, root_ / "marker", trap.kind);
      const ProbeOutcome o = run_command("git " + command, kDefault);
      EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      EXPECT_FALSE(fs::exists(root_ / "marker")) << "the repository's program ran";
    }
  }
  // What cannot start it still runs without a question.
  fs::remove_all(work_ / ".git");
  fs::remove(work_ / ".gitattributes");
  fs::remove(root_ / "marker");
  testing::make_git_trap(work_, root_ / "marker", "external diff");
  const ProbeOutcome o = run_command("git diff --no-ext-diff", kDefault);
  EXPECT_FALSE(o.asked) << o.err;
  EXPECT_NE(o.tool_result.find("two"), std::string::npos) << o.tool_result;
  EXPECT_FALSE(fs::exists(root_ / "marker"));
}

}  // namespace
}  // namespace tevra::cli
