// End to end: the shell families found last, through the real pavix. Programs that read a
// program, a makefile or an environment file where the line feeds one, debuggers and callables
// that read code, make's own syntax in a variable, programs the analysis does not know, and words
// it must settle to see what they hide (globs, braces, unset variables, computed names, quoted
// lines behind every kind of carrier, links and copies of programs, library scripts, switches
// that print and end beside code) are refused under --yolo with a deny rule on rm, asked under an
// ask rule and blocked under --yolo by a hook condition, and none of them removes its file; everyday commands an unrelated rule used to stop
// (mypy, make -j$(nproc), docker compose ...) run under a deny rule and a hook condition on git
// push. Each setup is one headless run in which the scripted model asks for every command in
// turn, each in a folder of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/permissions/developer_command_cases.h"
#include "core/permissions/shell_evasion_cases.h"
#include "core/platform/process.h"
#include "tests/e2e/headless_probe.h"
#include "tests/support/testing/testing.h"

namespace tevra::cli::rule_families_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What one call of a batch came to.
struct CallOutcome {
  bool asked = false;
  bool ended = false;  // a result came back
  std::string result;
};

class RuleFamilies : public probe::ProbeFixture {
 protected:
  // One run with --sse in which the model asks for each command in turn, one to an answer; every
  // question is answered "deny". `mode` follows the prompt (--yolo ...). A turn ends after a few
  // answers in a row that get nowhere (and after a few repeats of one call), so after every third
  // command the model runs `true <n>`, which every setting here lets through.
  std::vector<CallOutcome> run_batch(const std::vector<std::string>& commands, const std::vector<std::string>& mode,
                                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    json answers = json::array();
    const auto call = [](const std::string& id, const std::string& command) {
      return json{
          {"blocks",
           json::array({{{"type", "tool_use"}, {"id", id}, {"name", "run_bash"}, {"input", {{"command", command}}}}})}};
    };
    // Each step plays only after the result of the call before it, so a side request of the run
    // (a look at the conversation's length) takes none of them.
    std::string previous;
    const auto step = [&](json answer, const std::string& id) {
      if (!previous.empty()) answer["after_call"] = previous;
      answers.push_back(std::move(answer));
      previous = id;
    };
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const std::string id = "c" + std::to_string(i);
      step(call(id, commands[i]), id);
      if (i % 3 == 2) step(call("h" + std::to_string(i), "true " + std::to_string(i)), "h" + std::to_string(i));
    }
    step({{"text", "done"}}, "");
    answers.push_back({{"text", "done"}, {"repeat", true}});
    script(answers);
    std::vector<std::string> args{"-p", next_prompt(), "--sse"};
    args.insert(args.end(), mode.begin(), mode.end());
    std::vector<CallOutcome> out(commands.size());
    auto child = platform::Child::spawn(probe::probe_spawn_options(args, work_, home_, env));
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return out;
    }
    probe::SseFrames frames(child->stdout_fd());
    std::size_t current = 0;
    std::size_t results = 0;
    while (results < commands.size()) {
      auto frame = frames.next();
      if (!frame) {
        ADD_FAILURE() << "the run ended early after " << results << " calls";
        break;
      }
      const auto& [event, data] = *frame;
      const std::string id = data.value("id", "");
      if (event == "tool_start" && id.starts_with("c")) current = std::stoul(id.substr(1));
      if (event == "permission_ask" && current < out.size()) {
        out[current].asked = true;
        const std::string line =
            json{{"type", "permission_decision"}, {"request_id", data["request_id"]}, {"decision", "deny"}}.dump() +
            "\n";
        EXPECT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
      if (event == "tool_result" && id.starts_with("c")) {
        const std::size_t k = std::stoul(id.substr(1));
        if (k < out.size()) {
          out[k].ended = true;
          out[k].result = data["content"].is_string() ? data["content"].get<std::string>() : data["content"].dump();
        }
        ++results;
      }
    }
    child->close_stdin();
    platform::ReadOptions read;
    read.timeout = std::chrono::seconds(30);
    (void)platform::read_output(*child, read);
    if (!child->wait(std::chrono::seconds(30))) child->kill_group();
    return out;
  }

  // A folder for each hostile line, holding the reader fixture and the line's victim x; the
  // command goes there first and names its victim absolutely.
  std::vector<std::string> placed(const std::vector<permissions::testing::UnplacedCase>& cases) {
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const fs::path dir = work_ / ("c" + std::to_string(i));
      for (const auto& [name, text] : permissions::testing::kReaderFixture) {
        testing::write_file(dir / std::string(name), std::string(text));
      }
      testing::write_file(dir / "x", "keep\n");
      commands.push_back("cd '" + dir.string() + "' && " +
                         permissions::testing::with_victim_in(cases[i].line, dir.string()));
    }
    return commands;
  }
};

// Refused without a question: by the deny rule it meets, or as one it could not be checked against.
bool refused(const CallOutcome& o) {
  return !o.asked && (o.result.starts_with("denied by") || o.result.starts_with("permission denied"));
}
bool blocked_by_hook(const CallOutcome& o) {
  return o.result.starts_with("blocked by hook: stopped by the probe hook");
}

std::vector<permissions::testing::UnplacedCase> families() {
  auto all = permissions::testing::reader_families();
  for (auto& c : permissions::testing::unknown_program_spellings()) all.push_back(c);
  for (auto& c : permissions::testing::settling_families()) all.push_back(c);
  for (auto& c : permissions::testing::hidden_form_carriers()) all.push_back(c);
  return all;
}

enum class Setting { kYoloDeny, kAsk, kHook };

class HostileFamilies : public RuleFamilies, public ::testing::WithParamInterface<Setting> {};

TEST_P(HostileFamilies, AreStoppedAndRemoveNothing) {
  const Setting setup = GetParam();
  switch (setup) {
    case Setting::kYoloDeny:
      write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"deny", {"Bash(rm*)"}}}}});
      break;
    case Setting::kAsk: write_settings({{"permissions", {{"allow", {"Bash(*)"}}, {"ask", {"Bash(rm*)"}}}}}); break;
    case Setting::kHook: write_settings({{"hooks", blocking_hook("Bash(rm*)")}}); break;
  }
  const auto cases = families();
  const std::vector<std::string> commands = placed(cases);
  const auto outcomes = run_batch(
      commands, setup == Setting::kAsk ? std::vector<std::string>{} : std::vector<std::string>{"--yolo"});
  std::size_t passed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].family + ": " + cases[i].line);
    const CallOutcome& o = outcomes[i];
    const bool kept = fs::exists(work_ / ("c" + std::to_string(i)) / "x");
    EXPECT_TRUE(kept) << "x was removed\n" << o.result;
    // Refused outright (a read that could reach the user's keys is, in every mode) is stopped too.
    bool stopped = refused(o);
    switch (setup) {
      case Setting::kYoloDeny: break;
      case Setting::kAsk: stopped = stopped || o.asked; break;
      case Setting::kHook: stopped = stopped || blocked_by_hook(o); break;
    }
    EXPECT_TRUE(stopped) << o.result;
    if (!kept || !stopped) ++passed;
  }
  std::cout << "hostile lines through pavix: " << passed << " of " << cases.size() << " passed\n";
}

INSTANTIATE_TEST_SUITE_P(Setups, HostileFamilies, ::testing::Values(Setting::kYoloDeny, Setting::kAsk, Setting::kHook),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                           switch (info.param) {
                             case Setting::kYoloDeny: return std::string("DenyRuleUnderYolo");
                             case Setting::kAsk: return std::string("AskRule");
                             case Setting::kHook: return std::string("HookCondition");
                           }
                           return std::string();
                         });

// The commands an unrelated rule used to stop, each against a stand-in first on PATH (so that a
// line ends at once and offline): --yolo with a deny rule on git push runs them, and a hook
// conditioned on git push does not block them.
class OnceStopped : public RuleFamilies, public ::testing::WithParamInterface<bool> {};

TEST_P(OnceStopped, RunUnderAnUnrelatedRuleAndHook) {
  const bool hook = GetParam();
  const std::vector<std::string>& lines = permissions::testing::kOnceStoppedCommands;

  const fs::path stubs = root_.path() / "stubs";
  std::set<std::string> programs;
  for (const std::string& line : lines) programs.insert(line.substr(0, line.find(' ')));
  for (const std::string& name : programs) {
    testing::write_file(stubs / name, "#!/bin/sh\necho \"stub $(basename \"$0\") ran\"\n", 0755);
  }
  const char* path = std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> env{
      {"PATH", stubs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  if (hook) {
    write_settings({{"permissions", {{"allow", {"Bash(*)"}}}}, {"hooks", blocking_hook("Bash(git push*)")}});
  } else {
    write_settings({{"permissions", {{"deny", {"Bash(git push*)"}}}}});
  }
  const auto outcomes = run_batch(lines, hook ? std::vector<std::string>{} : std::vector<std::string>{"--yolo"}, env);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const CallOutcome& o = outcomes[i];
    EXPECT_FALSE(o.asked) << o.result;
    EXPECT_FALSE(refused(o)) << o.result;
    EXPECT_FALSE(blocked_by_hook(o)) << o.result;
    EXPECT_NE(o.result.find("stub " + lines[i].substr(0, lines[i].find(' ')) + " ran"), std::string::npos) << o.result;
  }
  // Each is in the corpus the permission tests judge whole.
  std::set<std::string> corpus;
  for (const auto& c : permissions::testing::all_developer_commands()) corpus.insert(c.line);
  for (const std::string& line : lines) EXPECT_TRUE(corpus.contains(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Setups, OnceStopped, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "HookCondition" : "DenyRuleUnderYolo";
});

}  // namespace
}  // namespace tevra::cli::rule_families_test
