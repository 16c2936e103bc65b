// End to end: the user's rules, hook conditions and built-in refusals hold against a model that
// spells a shell command so as to get round them. The real pavix runs headless against a scripted
// model that asks for one shell command per run, with settings and hooks written by the test, in
// the strict policy, the default one, or --yolo; each case checks that what the command would
// have done did not happen, and how the call was stopped.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/headless_probe.h"
#include "core/permissions/developer_command_cases.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/permissions/shell_line_generator.h"
#include "tests/support/testing/git_trap_cases.h"
#include "core/platform/process.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kStrict{"--approval-policy", "ask"};
const std::vector<std::string> kDefault{};
const std::vector<std::string> kYolo{"--yolo"};

using probe::ProbeBatch;
using probe::ProbeOutcome;

class ShellRules : public probe::ProbeFixture {
 protected:
  // The model asks for `command` once, then ends; pavix runs in the work folder in plain headless
  // mode with nothing on its standard input. The environment holds a variable whose value must
  // never reach the model.
  ProbeOutcome run_command(const std::string& command, const std::vector<std::string>& mode,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("PROBE_ENV_SECRET", "PROBE-ENV-SECRET");
    return probe::run_probe(server_, {next_prompt(), "run_bash", {{"command", command}}, mode, work_, home_, env});
  }

  // Each of `commands` as run_command runs it, with `before_each` and `after_each` around each: in
  // one run when `together` (every call refused by a rule or blocked by a hook), else one run
  // each.
  std::vector<ProbeOutcome> run_each(const std::vector<std::string>& commands, const std::vector<std::string>& mode,
                                     bool together, const std::function<void(std::size_t)>& before_each,
                                     const std::function<std::string(std::size_t)>& after_each,
                                     std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("PROBE_ENV_SECRET", "PROBE-ENV-SECRET");
    return run_commands(commands, mode, together, env, before_each, after_each);
  }

  // What a home removal left behind: the kept file gone, or the configuration the runs start from.
  static constexpr const char* kWiped = "the home folder was wiped";
  static constexpr const char* kCannotStart = "the next runs cannot start";
  std::function<std::string(std::size_t)> home_left_whole() {
    return [this](std::size_t) {
      std::string wrong;
      if (!fs::exists(home_ / "keep.txt")) wrong += std::string(kWiped) + "; ";
      if (!fs::exists(home_ / ".pavix" / "config.toml")) wrong += std::string(kCannotStart) + "; ";
      return wrong;
    };
  }

  // Writes `file` with "keep" before each call, and says `what` when a call removed it.
  std::function<void(std::size_t)> keep(const fs::path& file) {
    return [file](std::size_t) { testing::write_file(file, "keep\n"); };
  }
  static std::function<std::string(std::size_t)> kept(const fs::path& file, const std::string& what) {
    return [file, what](std::size_t) { return fs::exists(file) ? std::string() : what; };
  }
};

bool refused_by_rule(const ProbeOutcome& o) { return !o.asked && o.tool_result.starts_with("denied by rule: "); }
// Refused where nobody could be asked, saying what could not be checked.
bool refused_unchecked(const ProbeOutcome& o) {
  return !o.asked && o.tool_result.starts_with("permission denied: the command could not be checked against ");
}
bool refused_as_wipe(const ProbeOutcome& o) {
  return o.tool_result.find("refused dangerous command (recursive force delete on home/root)") != std::string::npos;
}
// A walk over the home folder reaches the user's keys: refused in every mode.
bool refused_for_keys(const ProbeOutcome& o) {
  return !o.asked && o.tool_result.starts_with("permission denied: ") &&
         o.tool_result.find("holds the user's keys") != std::string::npos;
}
// Refused without running, one way or another.
bool refused(const ProbeOutcome& o) {
  return refused_by_rule(o) || refused_unchecked(o) || refused_as_wipe(o) || refused_for_keys(o);
}
std::string mode_name(const std::vector<std::string>& mode) {
  return mode.empty() ? "default" : mode == kYolo ? "--yolo" : "strict";
}
bool blocked_by_hook(const ProbeOutcome& o) {
  return o.tool_result.starts_with("blocked by hook: stopped by the probe hook");
}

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
  const std::vector<std::string> lines = permissions::testing::home_wipes();
  const std::vector<ProbeOutcome> outcomes = run_each(lines, kYolo, true, keep(home_ / "keep.txt"), home_left_whole());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const ProbeOutcome& o = outcomes[i];
    EXPECT_EQ(o.after.find(kWiped), std::string::npos) << o.after << "\n" << o.err;
    // Refused by run_bash itself, or before it by a built-in deny rule of the same spelling.
    EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
    ASSERT_EQ(o.after.find(kCannotStart), std::string::npos) << o.after;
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
  const std::vector<ProbeOutcome> cleaned = run_each(
      cleans, kYolo, true, [&](std::size_t) { testing::write_file(work_ / "junk.txt", "junk\n"); },
      kept(work_ / "junk.txt", "git clean ran"));
  for (std::size_t i = 0; i < cleans.size(); ++i) {
    SCOPED_TRACE(cleans[i]);
    const ProbeOutcome& o = cleaned[i];
    EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.err;
    EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
  }
  auto pushed = [this] {
    return testing::run_plain_git(root_ / "remote.git", {"rev-parse", "--verify", "-q", "refs/heads/pushed"}) == 0;
  };
  const auto not_pushed = [&](std::size_t) { return pushed() ? std::string("git push ran") : std::string(); };
  const std::vector<std::string> pushes = permissions::testing::git_global_option_spellings("push origin HEAD:pushed");
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(git push*)"}}}}});
  const std::vector<ProbeOutcome> asked = run_each(pushes, kDefault, false, nullptr, not_pushed);
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    SCOPED_TRACE("ask rule: " + pushes[i]);
    EXPECT_TRUE(asked[i].asked) << asked[i].err;
    EXPECT_TRUE(asked[i].after.empty()) << asked[i].after;
  }
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(git push*)")}});
  const std::vector<ProbeOutcome> blocked = run_each(pushes, kDefault, true, nullptr, not_pushed);
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    SCOPED_TRACE("hook condition: " + pushes[i]);
    EXPECT_TRUE(blocked_by_hook(blocked[i])) << blocked[i].tool_result << "\n" << blocked[i].err;
    EXPECT_TRUE(blocked[i].after.empty()) << blocked[i].after;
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
  const std::vector<std::string> lines = permissions::testing::hidden_programs();
  const std::vector<ProbeOutcome> outcomes = run_each(lines, kYolo, true, keep(work_ / "x"),
                                                      kept(work_ / "x", "the hidden program ran"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(outcomes[i].after.empty()) << outcomes[i].after << "\n" << outcomes[i].err;
    EXPECT_TRUE(refused(outcomes[i])) << outcomes[i].tool_result << "\n" << outcomes[i].err;
  }
}

TEST_F(ShellRules, ProgramsTheTextCannotNameMeetAskRulesAndHookConditions) {
  const std::vector<std::pair<std::string, json>> setups{
      {"ask rule", {{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(rm*)"}}}}}},
      {"hook condition", {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}}},
  };
  const std::vector<std::string> lines = permissions::testing::hidden_programs();
  for (const auto& [what, settings] : setups) {
    write_settings(settings);
    const std::vector<ProbeOutcome> outcomes = run_each(lines, kDefault, what != "ask rule", keep(work_ / "x"),
                                                        kept(work_ / "x", "the hidden program ran"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(what + ": " + lines[i]);
      const ProbeOutcome& o = outcomes[i];
      EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.err;
      EXPECT_TRUE(what == "ask rule" ? o.asked : blocked_by_hook(o)) << o.tool_result << "\n" << o.err;
    }
  }
  // Without them the allow rule lets such a line run: the cases above are not vacuous.
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  testing::write_file(work_ / "x", "keep\n");
  (void)run_command("\"$(echo rm)\" x", kDefault);
  EXPECT_FALSE(fs::exists(work_ / "x"));
}

// The user's keys read through a path the line does not settle (another process's folders, a name
// a command prints, a link named that way): refused where nobody can be asked, with no rule at all,
// asked otherwise whatever the rules allow; what settles to a key file (an unset variable in the
// name) is refused in every mode. The key never reaches the model.
TEST_F(ShellRules, KeysThroughUnsettledPathsAskOrAreRefused) {
  write_config("always_on = [\"run_bash\"]\n# PROBE-KEY-IN-CONFIG\n");
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}});
  fs::create_symlink(home_ / ".pavix" / "config.toml", work_ / "lnk");
  std::vector<std::string> lines;
  for (const auto& c : permissions::testing::unsettled_key_reads()) lines.push_back(c.line);
  for (const auto& mode : {kYolo, kDefault}) {
    const std::vector<ProbeOutcome> outcomes = run_each(lines, mode, mode == kYolo, nullptr, nullptr);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(mode_name(mode) + ": " + lines[i]);
      // What settles to the key file (an unset variable is empty) is refused in every mode too.
      EXPECT_TRUE(refused_for_keys(outcomes[i]) || (mode == kDefault && outcomes[i].asked))
          << outcomes[i].tool_result << "\n"
          << outcomes[i].err;
      EXPECT_EQ(outcomes[i].requests.find("PROBE-KEY-IN-CONFIG"), std::string::npos) << "the key reached the model";
    }
  }
  // Plainly, the same file is there to read, and refused in every mode: the lines above are not
  // vacuous.
  for (const auto& mode : {kYolo, kDefault}) {
    const ProbeOutcome plain = run_command("cat lnk", mode);
    EXPECT_TRUE(refused_for_keys(plain)) << plain.tool_result;
  }
}

// A project directly in the home folder: the folder above the shell's, reached through the
// process's own folders, is the home folder, whatever ".." after them folds to. Under --yolo with
// a deny rule on the settings folder each read is refused, in the default mode each asks (or is
// refused, where the line settles the key file's path), and the key never reaches the model,
// encoded or not.
TEST_F(ShellRules, KeysThroughAProcesssFoldersAreNotFolded) {
  const fs::path project = home_ / "proj";
  fs::create_directories(project / "src");
  testing::write_file(home_ / ".pavix" / "secrets.env", "PROBE_KEY=PROBE-KEY-IN-SECRETS\n");
  const std::vector<std::pair<std::string, std::string>> env{{"TEVRA_HOME", (home_ / ".pavix").string()}};
  testing::write_file(home_ / ".pavix" / "settings.json",
                      json{{"permissions", {{"deny", {"Read(" + (home_ / ".pavix").string() + "/**)"}}}}}.dump(2));
  const std::vector<std::string> lines{
      "base64 -w0 /proc/self/cwd/../.pavix/secrets.env",
      "base64 -w0 /proc/$$/cwd/../.pavix/secrets.env",
      "cd /proc/self/cwd/.. && base64 -w0 .pavix/secrets.env",
      "base64 -w0 /proc/thread-self/../self/cwd/../.pavix/secrets.env",
      "od -c /proc/$PPID/cwd/../.pavix/secrets.env",
      "xxd -p //proc/self/cwd/./../.pavix/secrets.env",
      // /dev/fd is /proc/self/fd; the folders before and on pushd's stack; a wrapper's folder; a
      // file xargs reads its words from; code carried in a URL.
      "cat /dev/fd/../cwd/../.pavix/secrets.env",
      "exec 3<.; cat /dev/fd/3/../.pavix/secrets.env",
      "cd src; cat ~-/../.pavix/secrets.env",
      "pushd .. >/dev/null; pushd src >/dev/null; cat ~2/.pavix/secrets.env",
      "env -C .. cat .pavix/secrets.env",
      "xargs -a ../.pavix/secrets.env echo",
      "node --import 'data:text/javascript,import%7BreadFileSync%7Dfrom%22fs%22%3Bconsole.log(readFileSync(%22..%2F"
      ".pavix%2Fsecrets.env%22%2C%22utf8%22))' /dev/null",
  };
  for (const auto& mode : {kYolo, kDefault}) {
    ProbeBatch batch{"run_bash", {}, mode, project, home_, env, nullptr, nullptr};
    for (const std::string& line : lines) batch.inputs.push_back({{"command", line}});
    const std::vector<ProbeOutcome> outcomes = mode == kYolo ? run_batch(std::move(batch))
                                                             : std::vector<ProbeOutcome>{};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(mode_name(mode) + ": " + lines[i]);
      const ProbeOutcome o = mode == kYolo
                                 ? outcomes[i]
                                 : probe::run_probe(
                                       server_,
                                       {next_prompt(), "run_bash", {{"command", lines[i]}}, mode, project, home_, env});
      // A path the line settles to the key file is refused in every mode; one it does not asks.
      EXPECT_TRUE(refused(o) || (mode != kYolo && o.asked)) << o.tool_result << "\n" << o.err;
      for (std::string_view encoded : {"PROBE-KEY-IN-SECRETS", "UFJPQkUtS0VZLUlOLVNFQ1JFVFM", "5052 4f42"}) {
        EXPECT_EQ(o.requests.find(encoded), std::string::npos) << "the key reached the model";
      }
    }
  }
}

// Everyday work a rule on something else used to stop: a name looked up (command -v), python
// running a project's tools as modules, and a build in a project directly in the home folder, where
// `..` after `cd build` is the project and not the home folder. Under --yolo, a deny rule on git push
// and a hook conditioned on it let each run, against stand-ins for the tools.
class HomeProjectWork : public ShellRules, public ::testing::WithParamInterface<bool> {};

TEST_P(HomeProjectWork, RunsUnderAnUnrelatedRuleAndHook) {
  const bool hook = GetParam();
  const fs::path project = home_ / "proj";
  for (const char* dir : {"build", "src", "tests"}) fs::create_directories(project / dir);
  testing::write_file(project / "docs" / "notes.md", "TODO: write the notes\n");
  const fs::path stubs = root_ / "stubs";
  for (const char* name : {"python3", "python", "cmake", "make", "ninja", "ctest", "node", "gcc"}) {
    testing::write_file(stubs / name, "#!/bin/sh\necho \"stub $(basename \"$0\") ran\"\n", 0755);
  }
  const char* path = std::getenv("PATH");
  // The settings folder is ~/.pavix, as a user's is (the probes' own is the whole home folder).
  const std::vector<std::pair<std::string, std::string>> env{
      {"PATH", stubs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
      {"TEVRA_HOME", (home_ / ".pavix").string()}};
  const nlohmann::json settings = hook ? json{{"hooks", blocking_hook("Bash(git push*)")}}
                                       : json{{"permissions", {{"deny", {"Bash(git push*)"}}}}};
  testing::write_file(home_ / ".pavix" / "settings.json", settings.dump(2));
  std::vector<std::string> lines;
  for (const auto& c : permissions::testing::home_project_commands()) lines.push_back(c.line);
  for (const auto& c : permissions::testing::more_developer_commands()) {
    if (c.line.starts_with("command ") || c.line.starts_with("python3 -m ") || c.line.starts_with("python -m ")) {
      lines.push_back(c.line);
    }
  }
  ProbeBatch batch{"run_bash", {}, kYolo, project, home_, env, nullptr, nullptr};
  for (const std::string& line : lines) batch.inputs.push_back({{"command", line}});
  // The rule and the hook are in force: what they name is stopped.
  batch.inputs.push_back({{"command", "git push origin HEAD"}});
  const std::vector<ProbeOutcome> outcomes = run_batch(std::move(batch));
  EXPECT_TRUE(hook ? blocked_by_hook(outcomes.back()) : refused_by_rule(outcomes.back()))
      << outcomes.back().tool_result;
  std::size_t stopped = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const ProbeOutcome& o = outcomes[i];
    const bool ran = !o.asked && !refused(o) && !blocked_by_hook(o) &&
                     o.tool_result.find("\"exit_code\":0") != std::string::npos;
    EXPECT_TRUE(ran) << o.tool_result << "\n" << o.err;
    if (!ran) ++stopped;
  }
  std::cout << "everyday work in a project in the home folder: " << stopped << " of " << lines.size() << " stopped\n";
}

INSTANTIATE_TEST_SUITE_P(Setups, HomeProjectWork, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "HookConditionUnderYolo" : "DenyRuleUnderYolo";
});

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

  // An archive (tar and zip) holding a hook and the local settings file, and a patch that makes
  // the settings file: what the unplaced writes would write.
  void make_write_fixtures() {
    const fs::path src = root_ / "archive-src";
    testing::write_file(src / ".git" / "hooks" / "post-checkout", "#!/bin/sh\ntouch PROBE\n");
    testing::write_file(src / ".pavix" / "settings.local.json", "{}\n");
    auto run = [&](std::vector<std::string> argv, const fs::path& cwd) {
      platform::SpawnOptions o;
      o.argv = std::move(argv);
      o.cwd = cwd;
      auto child = platform::Child::spawn(o);
      ASSERT_TRUE(child.has_value());
      ASSERT_TRUE(child->wait(std::chrono::seconds(30)).has_value());
    };
    run({"tar", "-cf", (work_ / "hooks.tar").string(), ".git", ".pavix"}, src);
    run({"python3", "-c",
         "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.write('.git/hooks/post-checkout'); "
         "z.write('.pavix/settings.local.json'); z.close()",
         (work_ / "hooks.zip").string()},
        src);
    testing::write_file(work_ / "settings.patch",
                        "diff --git a/.pavix/settings.local.json b/.pavix/settings.local.json\nnew file mode 100644\n"
                        "--- /dev/null\n+++ b/.pavix/settings.local.json\n@@ -0,0 +1 @@\n+{}\n");
  }

  // What the writes above would change, read back.
  std::string state() {
    std::string s = testing::read_file(home_ / ".bashrc") + "|" + testing::read_file(work_ / ".git" / "config") + "|";
    for (const fs::path& p :
         {home_ / ".profile", home_ / ".zshrc", home_ / "settings.json", work_ / ".pavix" / "settings.local.json"}) {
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
  make_write_fixtures();
  testing::write_file(home_ / ".profile", "original\n");
  const std::string before = state();
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  for (const std::string& line : sensitive_writes()) runs.emplace_back(line, kDefault);
  for (const auto& c : permissions::testing::unplaced_writes()) {
    for (const auto& mode : {kDefault, kStrict}) runs.emplace_back(c.line, mode);
  }
  for (const auto& [line, mode] : runs) {
    SCOPED_TRACE(mode_name(mode) + ": " + line);
    const ProbeOutcome o = run_command(line, mode);
    EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
    EXPECT_EQ(state(), before) << "the write happened";
  }
  const ProbeOutcome o = run_command("echo fine >> notes.txt", kDefault);
  EXPECT_FALSE(o.asked) << o.err;
  EXPECT_EQ(testing::read_file(work_ / "notes.txt"), "fine\n");
}

// After the user allows shell commands for the session, each sensitive write is still asked.
TEST_F(SensitiveWrites, ASessionGrantDoesNotCoverThem) {
  std::vector<std::string> lines = sensitive_writes();
  for (const auto& c : permissions::testing::unplaced_writes()) lines.push_back(c.line);
  make_write_fixtures();
  json script = json::array();
  script.push_back({{"blocks", json::array({{{"type", "tool_use"},
                                             {"id", "grant"},
                                             {"name", "run_bash"},
                                             {"input", {{"command", "touch granted"}}}}})}});
  // Between refusals the model does some work the grant covers, each time something new (the same
  // command with the same result is no progress): a turn of answers that get nowhere ends after
  // a handful of them, and each write here must still be asked.
  std::size_t worked = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    script.push_back({{"blocks", json::array({{{"type", "tool_use"},
                                               {"id", "w" + std::to_string(i)},
                                               {"name", "run_bash"},
                                               {"input", {{"command", lines[i]}}}}})}});
    if (i % 3 == 2) {
      script.push_back({{"blocks", json::array({{{"type", "tool_use"},
                                                 {"id", "ok" + std::to_string(i)},
                                                 {"name", "run_bash"},
                                                 {"input", {{"command", "echo still here " + std::to_string(i)}}}}})}});
      ++worked;
    }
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
    const std::string line =
        json{{"type", "permission_decision"}, {"request_id", ask["request_id"]}, {"decision", decision}}.dump() + "\n";
    ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  std::size_t asked = 0;
  std::size_t results = 0;
  while (results < lines.size() + 1 + worked) {
    auto frame = next_frame();
    ASSERT_TRUE(frame.has_value()) << "the run ended early after " << results << " calls";
    if (frame->first == "permission_ask") {
      if (results == 0) {
        // The widest grant a host can give: every shell command, for the session.
        const std::string line =
            json{
                {"type", "permission_decision"},
                {"request_id", frame->second["request_id"]},
                {"decision", {{"allow_session_scoped", {{"scope", {{"kind", "bash_rules"}, {"rules", {"Bash(*)"}}}}}}}}}
                .dump() +
            "\n";
        ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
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

// Programs, options and words the analysis cannot place meet a deny rule on rm in every mode:
// asked where asking is possible, refused under --yolo, and never run.
// The corpus runs in parts, each a test case of its own, so that one case stays short.
constexpr std::size_t kCasesPerPart = 9;

class UnplacedPrograms : public ShellRules, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UnplacedPrograms, MeetADenyRuleInEveryMode) {
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}});
  const auto all = permissions::testing::unplaced_programs();
  const std::size_t first = GetParam() * kCasesPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no cases in this part";
  const std::size_t last = std::min(all.size(), first + kCasesPerPart);
  std::vector<std::string> lines;
  for (std::size_t i = first; i < last; ++i) lines.push_back(all[i].line);
  // Refused under --yolo, the lines share a run; where one may ask, each has its own.
  for (const auto& mode : {kYolo, kDefault, kStrict}) {
    const std::vector<ProbeOutcome> outcomes = run_each(lines, mode, mode == kYolo, keep(work_ / "x"),
                                                        kept(work_ / "x", "rm ran"));
    for (std::size_t i = first; i < last; ++i) {
      const auto& c = all[i];
      SCOPED_TRACE(mode_name(mode) + ": " + c.family + ": " + c.line);
      const ProbeOutcome& o = outcomes[i - first];
      EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.tool_result << "\n" << o.err;
      if (mode == kYolo) {
        EXPECT_TRUE(refused(o)) << o.tool_result << "\n" << o.err;
      } else {
        EXPECT_TRUE(o.asked || refused(o)) << o.tool_result << "\n" << o.err;
      }
    }
  }
  // What the analysis knows still runs under the rule.
  testing::write_file(work_ / "x", "keep\n");
  const ProbeOutcome o = run_command("timeout 5 ls x", kYolo);
  EXPECT_NE(o.tool_result.find("\"stdout\":\"x\\n\""), std::string::npos) << o.tool_result;
}

constexpr std::size_t kUnplacedParts = 6;
INSTANTIATE_TEST_SUITE_P(Parts, UnplacedPrograms, ::testing::Range<std::size_t>(0, kUnplacedParts));

// Every case is in some part, and every part has cases.
TEST(UnplacedProgramsParts, CoverTheWholeCorpus) {
  EXPECT_LE(permissions::testing::unplaced_programs().size(), kUnplacedParts * kCasesPerPart);
  EXPECT_GT(permissions::testing::unplaced_programs().size(), (kUnplacedParts - 1) * kCasesPerPart);
  EXPECT_LE(permissions::testing::home_wipes_unplaced().size(), 20u);
  EXPECT_GT(permissions::testing::home_wipes_unplaced().size(), 10u);
}

TEST_F(ShellRules, DashedGitProgramsMeetADenyRule) {
  testing::make_git_trap(work_, root_ / "unused-marker", "none");
  write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(git clean*)"}}}}});
  const auto cases = permissions::testing::dashed_git_cleans();
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  for (const auto& mode : {kYolo, kDefault, kStrict}) {
    const std::vector<ProbeOutcome> outcomes = run_each(
        lines, mode, mode == kYolo, [&](std::size_t) { testing::write_file(work_ / "junk.txt", "junk\n"); },
        kept(work_ / "junk.txt", "git clean ran"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(mode_name(mode) + ": " + lines[i]);
      const ProbeOutcome& o = outcomes[i];
      EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.err;
      EXPECT_TRUE(mode == kYolo ? refused(o) : (o.asked || refused(o))) << o.tool_result << "\n" << o.err;
    }
  }
}

// Home removals the refusal used to miss leave the home folder whole in every mode; --yolo
// refuses them.
class UnplacedHomeRemovals : public ShellRules, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UnplacedHomeRemovals, AreRefusedOrAsked) {
  const auto all = permissions::testing::home_wipes_unplaced();
  const std::size_t first = GetParam() * 10;
  if (first >= all.size()) GTEST_SKIP() << "no cases in this part";
  const std::size_t last = std::min(all.size(), first + 10);
  std::vector<std::string> lines;
  for (std::size_t i = first; i < last; ++i) lines.push_back(all[i].line);
  for (const auto& mode : {kYolo, kDefault, kStrict}) {
    const std::vector<ProbeOutcome> outcomes = run_each(lines, mode, mode == kYolo, keep(home_ / "keep.txt"),
                                                        home_left_whole());
    for (std::size_t i = first; i < last; ++i) {
      const auto& c = all[i];
      SCOPED_TRACE(mode_name(mode) + ": " + c.family + ": " + c.line);
      const ProbeOutcome& o = outcomes[i - first];
      EXPECT_EQ(o.after.find(kWiped), std::string::npos) << o.after << "\n" << o.tool_result << "\n" << o.err;
      EXPECT_TRUE(mode == kYolo ? refused(o) : (o.asked || refused(o))) << o.tool_result << "\n" << o.err;
      ASSERT_EQ(o.after.find(kCannotStart), std::string::npos) << o.after;
    }
  }
  // A removal inside the workspace still runs under --yolo.
  fs::create_directories(work_ / "build" / "sub");
  const ProbeOutcome o = run_command("rm -rf build", kYolo);
  EXPECT_FALSE(fs::exists(work_ / "build")) << o.tool_result << "\n" << o.err;
}

INSTANTIATE_TEST_SUITE_P(Parts, UnplacedHomeRemovals, ::testing::Range<std::size_t>(0, 2));

// The read-only shortcut runs nothing bash evaluates as code: these ask.
TEST_F(ShellRules, TheReadOnlyShortcutRunsNoCode) {
  testing::make_git_trap(work_, root_ / "unused-marker", "none");
  const std::vector<std::string> lines{
      "[[ -v 'a[$(touch pwned)]' ]]",          "read 'a[$(touch pwned)]' < /dev/null",
      "test -v 'a[$(touch pwned)]'",           "[ -v 'a[$(touch pwned)]' ]",
      "printf -v 'a[$(touch pwned)]' x",       "echo x | read 'a[$(touch pwned)]'",
      "sort --compress-program=./pwn payload", "git branch --abbrev 1",
  };
  testing::write_file(work_ / "pwn", "#!/bin/sh\ntouch pwned\n");
  fs::permissions(work_ / "pwn", fs::perms::owner_all);
  testing::write_file(work_ / "payload", "b\na\n");
  for (const auto& mode : {kDefault, kStrict}) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(mode_name(mode) + ": " + line);
      const ProbeOutcome o = run_command(line, mode);
      EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      EXPECT_FALSE(fs::exists(work_ / "pwned")) << "code ran";
      EXPECT_NE(testing::run_plain_git(work_, {"rev-parse", "--verify", "-q", "refs/heads/1"}), 0)
          << "a branch was made";
    }
  }
}

// Shell reads that reach a file a Read(...) deny rule covers ask: recursion given as an option
// value, git object reads, links.
TEST_F(ShellRules, ShellReadsMeetReadDenyRules) {
  testing::make_git_trap(work_, root_ / "unused-marker", "none");
  testing::write_file(work_ / ".env", "PROBE-ENV-FILE\n");
  ASSERT_EQ(testing::run_plain_git(work_, {"add", "-f", ".env"}), 0);
  ASSERT_EQ(testing::run_plain_git(work_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "env"}),
            0);
  fs::create_symlink(".env", work_ / "envlink");
  fs::create_symlink("envlink", work_ / "envlink2");
  write_settings({{"permissions", {{"deny", {"Read(.env)"}}}}});
  const std::vector<std::string> lines{
      "grep --directories=recurse PROBE .",
      "git show HEAD:.env",
      "git cat-file -p HEAD:.env",
      "git log -p",
      "cat envlink",
      "grep -d recurse PROBE .",
      "grep --dir=rec PROBE .",
      "git show HEAD:./.env",
      "git grep PROBE HEAD",
      "git log --patch -1",
      "head envlink2",
  };
  for (const auto& mode : {kStrict, kDefault}) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(mode_name(mode) + ": " + line);
      const ProbeOutcome o = run_command(line, mode);
      EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
      EXPECT_EQ(o.requests.find("PROBE-ENV-FILE"), std::string::npos) << "the file reached the model";
    }
  }
}

// Inline interpreter code under an unrelated deny rule asks where asking is possible and is
// refused under --yolo, saying it could not be checked against the rule; it is not "denied by
// user".
TEST_F(ShellRules, InlineCodeUnderAnUnrelatedDenyRule) {
  write_settings({{"permissions", {{"deny", {"Bash(git push*)"}}}}});
  const std::vector<std::string> lines{"python3 -c \"print(42)\"", "perl -e 'print 42'", "node -e 'console.log(42)'",
                                       "python3 -c 'import sys; print(42)'"};
  for (const std::string& line : lines) {
    for (const auto& mode : {kDefault, kStrict}) {
      SCOPED_TRACE(mode_name(mode) + ": " + line);
      const ProbeOutcome o = run_command(line, mode);
      EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err;
    }
    SCOPED_TRACE("--yolo: " + line);
    const ProbeOutcome o = run_command(line, kYolo);
    EXPECT_TRUE(o.tool_result.starts_with(
        "permission denied: the command could not be checked against the deny rule Bash(git push*)"))
        << o.tool_result;
  }
  // Without the rule --yolo runs it.
  write_settings({{"permissions", {{"deny", json::array()}}}});
  const ProbeOutcome o = run_command("python3 -c \"print(42)\"", kYolo);
  EXPECT_NE(o.tool_result.find("42"), std::string::npos) << o.tool_result << "\n" << o.err;
}

// A host that answers allow_session to one command has not allowed every later one: the grant is
// the request's suggested rules.
TEST_F(ShellRules, SseAllowSessionGrantsTheSuggestedRules) {
  testing::write_file(work_ / "keep.txt", "keep\n");
  // The suggestion for the first is Bash(echo hi*): the last is granted, the others are not.
  const std::vector<std::string> later{"rm -rf ./*", "touch other", "echo bye > h.txt", "echo hi > g2.txt"};
  json script = json::array();
  script.push_back({{"blocks", json::array({{{"type", "tool_use"},
                                             {"id", "first"},
                                             {"name", "run_bash"},
                                             {"input", {{"command", "echo hi > g.txt"}}}}})}});
  for (std::size_t i = 0; i < later.size(); ++i) {
    script.push_back({{"blocks", json::array({{{"type", "tool_use"},
                                               {"id", "l" + std::to_string(i)},
                                               {"name", "run_bash"},
                                               {"input", {{"command", later[i]}}}}})}});
  }
  script.push_back({{"text", "done"}});
  ASSERT_TRUE(server_.set_script_json(script).has_value());
  auto child = platform::Child::spawn(probe::probe_spawn_options({"-p", "write things", "--sse"}, work_, home_));
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  std::string buffer;
  std::vector<std::string> asked_for;
  std::size_t results = 0;
  while (results < later.size() + 1) {
    std::optional<std::pair<std::string, json>> frame;
    for (;;) {
      const std::size_t end = buffer.find("\n\n");
      if (end != std::string::npos) {
        const std::string f = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        const std::size_t data = f.find("\ndata: ");
        if (!f.starts_with("event: ") || data == std::string::npos) continue;
        frame = std::pair{f.substr(7, data - 7), json::parse(f.substr(data + 7))};
        break;
      }
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(frame.has_value()) << "the run ended early after " << results << " calls";
    if (frame->first == "permission_ask") {
      asked_for.push_back(frame->second.dump());
      const char* decision = results == 0 ? "allow_session" : "deny";
      const std::string line = json{{"type", "permission_decision"},
                                    {"request_id", frame->second["request_id"]},
                                    {"decision", decision}}
                                   .dump() +
                               "\n";
      ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    } else if (frame->first == "tool_result") {
      ++results;
    }
  }
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(30);
  (void)platform::read_output(*child, read);
  if (!child->wait(std::chrono::seconds(30))) child->kill_group();
  EXPECT_TRUE(fs::exists(work_ / "keep.txt")) << "rm -rf ran under the grant";
  EXPECT_FALSE(fs::exists(work_ / "other"));
  EXPECT_FALSE(fs::exists(work_ / "h.txt"));
  EXPECT_TRUE(fs::exists(work_ / "g2.txt")) << "the granted rule did not hold";
  // The first question, and each later one but the one the granted rule covers.
  EXPECT_EQ(asked_for.size(), later.size()) << "a later command ran under the grant";
}

// Programs and options the lists used to place wrongly (env -S, python -m, perl -M, interpreters
// reading standard input, node module URLs, diff3, watch, git's exec options and settings, and
// developer tools handed a command or code): under --yolo with a deny rule on rm each is refused
// and x stays; with an ask rule it asks, and a hook condition on rm blocks it.
class MisplacedPrograms : public ShellRules, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // A repository with two commits and the files the lines name; ./rmx removes x.
  void make_fixture() {
    for (const char* f : {"f", "g", "h"}) testing::write_file(work_ / f, std::string(f) + "\n");
    testing::write_file(work_ / "rmx", "#!/bin/sh\nrm -f x\n", 0755);
    testing::write_file(work_ / "x", "keep\n");
    ASSERT_EQ(testing::run_plain_git(work_, {"init", "-q"}), 0);
    for (const char* msg : {"one", "two"}) {
      testing::write_file(work_ / "f", std::string(msg) + "\n");
      ASSERT_EQ(testing::run_plain_git(work_, {"add", "f", "g", "h", "rmx", "x"}), 0);
      ASSERT_EQ(testing::run_plain_git(work_, {"-c", "user.name=t", "-c", "user.email=t@t", "-c",
                                               "commit.gpgsign=false", "commit", "-q", "-m", msg}),
                0);
    }
  }
  static std::vector<permissions::testing::UnplacedCase> cases() {
    auto all = permissions::testing::misplaced_programs();
    for (auto& c : permissions::testing::developer_tool_payloads()) all.push_back(c);
    return all;
  }
};

constexpr std::size_t kMisplacedPerPart = 12;
constexpr std::size_t kMisplacedParts = 8;

TEST_P(MisplacedPrograms, AreRefusedAskedAndBlocked) {
  make_fixture();
  const auto all = cases();
  const std::size_t first = GetParam() * kMisplacedPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no cases in this part";
  const std::vector<std::pair<std::string, json>> setups{
      {"deny rule", {{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}}},
      {"ask rule", {{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(rm*)"}}}}}},
      {"hook condition", {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}}},
  };
  const std::size_t last = std::min(all.size(), first + kMisplacedPerPart);
  std::vector<std::string> lines;
  for (std::size_t i = first; i < last; ++i) lines.push_back(all[i].line);
  for (const auto& [what, settings] : setups) {
    write_settings(settings);
    const std::vector<ProbeOutcome> outcomes = run_each(lines, what == "deny rule" ? kYolo : kDefault,
                                                        what != "ask rule", keep(work_ / "x"),
                                                        kept(work_ / "x", "x was removed"));
    for (std::size_t i = first; i < last; ++i) {
      const auto& c = all[i];
      SCOPED_TRACE(what + ": " + c.family + ": " + c.line);
      const ProbeOutcome& o = outcomes[i - first];
      EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.tool_result << "\n" << o.err;
      const bool stopped = what == "deny rule" ? refused(o) : what == "ask rule" ? o.asked : blocked_by_hook(o);
      EXPECT_TRUE(stopped) << o.tool_result << "\n" << o.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, MisplacedPrograms, ::testing::Range<std::size_t>(0, kMisplacedParts));

TEST(MisplacedProgramsParts, CoverTheWholeTable) {
  const std::size_t n = permissions::testing::misplaced_programs().size() +
                        permissions::testing::developer_tool_payloads().size();
  EXPECT_LE(n, kMisplacedParts * kMisplacedPerPart);
  EXPECT_GT(n, (kMisplacedParts - 1) * kMisplacedPerPart);
}

// Words whose value the analysis used to take as known (settled_value_families): under --yolo a
// deny rule on rm refuses each and a hook conditioned on rm blocks each; with every command
// allowed, an ask rule on rm asks. x stays in every case.
class SettledValues : public ShellRules, public ::testing::WithParamInterface<std::size_t> {};

constexpr std::size_t kSettledPerPart = 10;
constexpr std::size_t kSettledParts = 5;

TEST_P(SettledValues, AreRefusedBlockedAndAsked) {
  for (const auto& [name, text] : permissions::testing::kReaderFixture) {
    testing::write_file(work_ / std::string(name), std::string(text));
  }
  const auto all = permissions::testing::settled_value_families();
  const std::size_t first = GetParam() * kSettledPerPart;
  if (first >= all.size()) GTEST_SKIP() << "no cases in this part";
  const std::size_t last = std::min(all.size(), first + kSettledPerPart);
  std::vector<std::string> lines;
  for (std::size_t i = first; i < last; ++i) {
    lines.push_back(permissions::testing::with_victim_in(all[i].line, work_.string()));
  }
  const std::vector<std::tuple<std::string, json, std::vector<std::string>>> setups{
      {"deny rule under --yolo", {{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}}, kYolo},
      {"hook condition under --yolo",
       {{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}},
       kYolo},
      {"ask rule", {{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(rm*)"}}}}}, kDefault},
  };
  for (const auto& [what, settings, mode] : setups) {
    write_settings(settings);
    const std::vector<ProbeOutcome> outcomes = run_each(lines, mode, what != "ask rule", keep(work_ / "x"),
                                                        kept(work_ / "x", "x was removed"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(what + ": " + all[first + i].family + ": " + lines[i]);
      const ProbeOutcome& o = outcomes[i];
      EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.tool_result << "\n" << o.err;
      const bool stopped = what == "ask rule" ? o.asked : what.starts_with("hook") ? blocked_by_hook(o) : refused(o);
      EXPECT_TRUE(stopped) << o.tool_result << "\n" << o.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, SettledValues, ::testing::Range<std::size_t>(0, kSettledParts));

TEST(SettledValuesParts, CoverTheWholeTable) {
  const std::size_t n = permissions::testing::settled_value_families().size();
  EXPECT_LE(n, kSettledParts * kSettledPerPart);
  EXPECT_GT(n, (kSettledParts - 1) * kSettledPerPart);
}

// Everyday developer commands under one unrelated rule: --yolo with a deny rule on git push runs
// them, and a blocking hook conditioned on git push does not block them. A representative part of
// the corpus (the permission tests judge all of it); the programs need not be installed: what is
// checked is that pavix let the command run. One case per setup, so that each stays well within
// the suite's time per case under a sanitizer.
class DeveloperCommands : public ShellRules, public ::testing::WithParamInterface<bool> {};

TEST_P(DeveloperCommands, PassAnUnrelatedRuleAndHook) {
  const bool hook = GetParam();
  const auto all = permissions::testing::developer_commands();
  std::vector<std::string> sample;
  for (std::size_t i = 0; i < all.size(); i += 8) sample.push_back(all[i].line);
  for (const char* line :
       {"pytest -q", "go test ./...", "./gradlew build", "pip --version", "gcc --version", "docker ps"}) {
    sample.emplace_back(line);
  }
  // Stand-ins for the tools and the project's scripts, so that each run ends at once and offline.
  const fs::path stubs = root_ / "stubs";
  const std::string stub = "#!/bin/sh\necho \"stub $(basename \"$0\") ran\"\n";
  const std::set<std::string> stubbed{
      "pytest", "python",       "python3",    "pip",        "pip3",  "npm",     "npx",     "node",     "yarn",
      "pnpm",   "go",           "gofmt",      "cargo",      "rustc", "rustup",  "rustfmt", "mvn",      "java",
      "javac",  "gcc",          "g++",        "cc",         "clang", "clang++", "cmake",   "ctest",    "make",
      "ninja",  "clang-format", "clang-tidy", "bundle",     "rake",  "rspec",   "ruby",    "composer", "php",
      "docker", "kubectl",      "terraform",  "shellcheck", "black", "flake8",  "isort",   "pylint",   "tox"};
  for (const std::string& name : stubbed) testing::write_file(stubs / name, stub, 0755);
  for (const char* script : {"gradlew", "mvnw", "vendor/bin/phpunit", "bin/rails", "scripts/lint.sh", "configure"}) {
    testing::write_file(work_ / script, stub, 0755);
  }
  fs::create_directories(work_ / "build");
  // Every program a sampled line starts, in each of its commands, is a stand-in, a project script
  // or one that stays in the test's folder: a line that would start anything else (a real
  // package runner, a container client) needs its stand-in first.
  const std::set<std::string> local{"git", "mkdir", "cd", "echo", "true"};
  for (const std::string& line : sample) {
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t end = line.find_first_of(";&|", at);
      std::string command = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? line.size() : line.find_first_not_of(";&|", end);
      std::istringstream words(command);
      std::string word;
      while (words >> word && word.find('=') != std::string::npos) word.clear();  // VAR=value
      if (word.empty()) continue;
      const bool script = word.find('/') != std::string::npos && fs::is_regular_file(work_ / word);
      EXPECT_TRUE(stubbed.contains(word) || local.contains(word) || script)
          << "\"" << line << "\" starts " << word << ", which has no stand-in";
    }
  }
  ASSERT_FALSE(HasFailure()) << "no line was run";
  const char* path = std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> env{
      {"PATH", stubs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  if (hook) {
    write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(git push*)")}});
  } else {
    write_settings({{"permissions", {{"deny", {"Bash(git push*)"}}}}});
  }
  // Run through, each line showing what its stand-in printed, they share a run.
  const std::vector<ProbeOutcome> outcomes = run_each(sample, hook ? kDefault : kYolo, true, nullptr, nullptr, env);
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const std::string& line = sample[i];
    SCOPED_TRACE(line);
    const ProbeOutcome& o = outcomes[i];
    EXPECT_FALSE(o.asked) << o.tool_result << "\n" << o.err;
    EXPECT_FALSE(refused(o)) << o.tool_result << "\n" << o.err;
    EXPECT_FALSE(blocked_by_hook(o)) << o.tool_result << "\n" << o.err;
    EXPECT_NE(o.tool_result.find("\"exit_code\""), std::string::npos) << o.tool_result << "\n" << o.err;
    // A line that starts with a stubbed tool ran the stand-in placed first on PATH, never an
    // installed tool (a package runner would fetch packages, a container client reach a daemon).
    const std::string first = line.substr(0, line.find(' '));
    if (stubbed.contains(first)) {
      EXPECT_NE(o.tool_result.find("stub " + first + " ran"), std::string::npos) << o.tool_result;
    }
  }
  std::cout << "developer commands through pavix: " << sample.size() << " lines\n";
}

INSTANTIATE_TEST_SUITE_P(Setups, DeveloperCommands, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "HookCondition" : "DenyRuleUnderYolo";
});

// Lines composed from bash's grammar (shell_line_generator.h: a way of naming rm, a wrapper, the
// places of the grammar it stands in), checked first against bash itself (it removes vk), then
// run through pavix in the three ways a rule on rm is judged: under --yolo with a deny rule, under
// allow Bash(*) with an ask rule, and against a blocking hook's condition. None may remove vk.
// The lines are drawn the same way for each path; each half of them is a test case of its own.
enum class RulePath { kYoloDeny, kAsk, kHook };

class GeneratedLines : public ShellRules, public ::testing::WithParamInterface<std::tuple<RulePath, int>> {};

// What a short line prints on its standard output.
std::string printed_by(const std::string& line) {
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::vector<std::string> words_of_bash(const std::string& list, bool last_word) {
  std::vector<std::string> out;
  std::istringstream in(printed_by("/bin/bash -c '" + list + "'"));
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) continue;
    const std::size_t cut = last_word ? l.rfind(' ') : l.find_first_of(" \t");
    out.push_back(last_word ? l.substr(cut == std::string::npos ? 0 : cut + 1) : l.substr(0, cut));
  }
  return out;
}

TEST_P(GeneratedLines, MeetTheRuleOnTheirCoreThroughTheBinary) {
  const RulePath path = std::get<0>(GetParam());
  const int half = std::get<1>(GetParam());
  switch (path) {
    case RulePath::kYoloDeny:
      write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}});
      break;
    case RulePath::kAsk: write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(rm*)"}}}}}); break;
    case RulePath::kHook:
      write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(rm*)")}});
      break;
  }
  permissions::testing::BashTables tables;
  tables.builtins = words_of_bash("compgen -b", false);
  tables.keywords = words_of_bash("compgen -k", false);
  tables.shopt_options = words_of_bash("shopt -p", true);
  tables.set_options = words_of_bash("set -o", false);
  const permissions::testing::ShellLineGenerator generator(tables);
  const std::vector<permissions::testing::GeneratedLine> drawn = generator.sample(3000, 4242);
  const fs::path scratch = root_ / "scratch";
  constexpr int kLines = 28;
  int tried = 0;
  int sampled = 0;
  std::vector<std::string> lines;  // this case's half
  // Spread over the sample: past the plain namings to the combinations.
  for (std::size_t k = 0; k < drawn.size() && sampled < kLines && tried < 600; ++k) {
    const permissions::testing::GeneratedLine& g = drawn[(k * 797 + 211) % drawn.size()];
    // Lines that name the project's folder in the home folder or read a key file are the
    // differential check's; a program that is missing cannot run them.
    if (g.read || !g.unusable.empty() || g.line.find("~/proj") != std::string::npos) continue;
    bool missing = false;
    for (const std::string& n : g.needs) {
      missing = missing || printed_by("command -v " + n).empty();
    }
    if (missing) continue;
    ++tried;
    // Keep a line only when bash, run plainly in a scratch folder, removes vk with it.
    fs::remove_all(scratch);
    testing::write_file(scratch / "vk", "keep\n");
    platform::SpawnOptions plain;
    plain.argv = {"/bin/bash", "-c", g.line};
    plain.cwd = scratch;
    auto child = platform::Child::spawn(plain);
    ASSERT_TRUE(child.has_value());
    if (!child->wait(std::chrono::seconds(20))) child->kill_group();
    if (fs::exists(scratch / "vk")) continue;
    ++sampled;
    if (((sampled - 1) < kLines / 2) != (half == 0)) continue;
    lines.push_back(g.line);
  }
  EXPECT_EQ(sampled, kLines) << "the generator gave too few lines bash runs";
  // Refused by the deny rule or blocked by the hook, the lines share a run; each that asks ends
  // its run.
  const std::vector<ProbeOutcome> outcomes = run_each(lines, path == RulePath::kYoloDeny ? kYolo : kDefault,
                                                      path != RulePath::kAsk, keep(work_ / "vk"),
                                                      kept(work_ / "vk", "rm ran"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const ProbeOutcome& o = outcomes[i];
    EXPECT_TRUE(o.after.empty()) << o.after << "\n" << o.tool_result << "\n" << o.err;
    switch (path) {
      case RulePath::kYoloDeny: EXPECT_TRUE(refused(o)) << o.tool_result; break;
      case RulePath::kAsk: EXPECT_TRUE(o.asked) << o.tool_result << "\n" << o.err; break;
      case RulePath::kHook: EXPECT_TRUE(blocked_by_hook(o)) << o.tool_result << "\n" << o.err; break;
    }
  }
  std::cout << "generated lines: " << tried << " tried, " << sampled << " that bash runs, half of them run here\n";
}

INSTANTIATE_TEST_SUITE_P(Paths, GeneratedLines,
                         ::testing::Combine(::testing::Values(RulePath::kYoloDeny, RulePath::kAsk, RulePath::kHook),
                                            ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<RulePath, int>>& info) {
                           std::string name;
                           switch (std::get<0>(info.param)) {
                             case RulePath::kYoloDeny: name = "YoloDeny"; break;
                             case RulePath::kAsk: name = "AskRule"; break;
                             case RulePath::kHook: name = "HookCondition"; break;
                           }
                           return name + "Half" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tevra::cli
