// Test support for the end-to-end permission probes: one plain headless run of the real pavix
// in which the scripted model asks for a single tool call, read back from the run's standard
// error and from the requests the fake model server saw. Used by the tests beside it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/platform/process.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/testing/testing.h"

#ifndef PAVIX_BIN
#error "PAVIX_BIN must name the pavix executable"
#endif

namespace tevra::cli::probe {

struct ProbeRun {
  // Its own for each run: a refused run ends without waiting for the model's reply to the
  // refusal, so that request may reach the server during the next run. Only the run whose prompt
  // it is gets the tool call, and only requests carrying it are read back.
  std::string prompt;
  std::string tool;
  nlohmann::json input;
  std::vector<std::string> args;  // after "-p <prompt>": the policy, --yolo ...
  std::filesystem::path cwd;
  std::filesystem::path home;                            // HOME and TEVRA_HOME
  std::vector<std::pair<std::string, std::string>> env;  // further variables
};

struct ProbeOutcome {
  int code = -1;
  std::string err;
  bool asked = false;       // the plain run said the call needs permission (and refused it)
  std::string tool_result;  // what the model got back for the call; empty when none
  std::string requests;     // the messages of every request of the run
};

// pavix with `args` in `cwd`, HOME and TEVRA_HOME at `home`, logging and telemetry off, the
// further variables `env` set (after a foreground budget no call reaches), and all three standard
// streams piped.
inline platform::SpawnOptions probe_spawn_options(std::vector<std::string> args, const std::filesystem::path& cwd,
                                                  const std::filesystem::path& home,
                                                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  platform::SpawnOptions options;
  options.argv = {PAVIX_BIN};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  auto env = platform::current_environment();
  platform::set_env_entry(env, "HOME", home.string());
  platform::set_env_entry(env, "TEVRA_HOME", home.string());
  platform::set_env_entry(env, "TEVRA_LOG", std::nullopt);
  platform::set_env_entry(env, "TEVRA_TRACE_FILE", std::nullopt);
  platform::set_env_entry(env, "TEVRA_OTEL_DISABLE", "1");
  // These runs test rules, not the move to the background: a loaded machine (a sanitizer build
  // beside other work) must not move a quick command there, where the run's end reaps it unrun.
  platform::set_env_entry(env, "TEVRA_BASH_BLOCKING_BUDGET_MS", "600000");
  for (const auto& [name, value] : extra) platform::set_env_entry(env, name, value);
  options.env = std::move(env);
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  return options;
}

inline ProbeOutcome run_probe(fake_model::FakeModelServer& server, const ProbeRun& run) {
  ProbeOutcome outcome;
  const nlohmann::json script = nlohmann::json::array(
      {{{"match", run.prompt},
        {"blocks",
         nlohmann::json::array({{{"type", "tool_use"}, {"id", "call_1"}, {"name", run.tool}, {"input", run.input}}})}},
       {{"text", "done"}, {"repeat", true}}});
  auto scripted = server.set_script_json(script);
  EXPECT_TRUE(scripted.has_value()) << scripted.error();
  const std::size_t before = server.requests().size();

  std::vector<std::string> args{"-p", run.prompt};
  args.insert(args.end(), run.args.begin(), run.args.end());
  auto child = platform::Child::spawn(probe_spawn_options(std::move(args), run.cwd, run.home, run.env));
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error().to_string();
    return outcome;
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
  outcome.code = status->code.value_or(-1);
  outcome.err = output.err;
  const std::size_t named = outcome.err.find("pavix: tool '" + run.tool + "' (");
  outcome.asked = named != std::string::npos && outcome.err.find(") requires permission", named) != std::string::npos;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    const nlohmann::json& messages = requests[i]["body"]["messages"];
    if (!messages.is_array() || messages.dump().find(run.prompt) == std::string::npos) continue;
    outcome.requests += messages.dump();
    for (const nlohmann::json& m : messages) {
      if (m.value("role", "") != "tool") continue;
      outcome.tool_result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
  }
  return outcome;
}

// One plain headless run in which the scripted model asks for `calls` one after another (call ids
// s1, s2 ...), each once the previous one's result is back, then ends: what the run wrote on
// standard error and what the model got back for each call.
struct CallsRun {
  std::string prompt;
  std::vector<std::pair<std::string, nlohmann::json>> calls;  // tool name and input
  std::vector<std::string> args;                              // after "-p <prompt>"
  std::filesystem::path cwd;
  std::filesystem::path home;
  std::vector<std::pair<std::string, std::string>> env;
};

struct CallsOutcome {
  int code = -1;
  std::string err;
  std::map<std::string, std::string> results;  // by call id
};

inline CallsOutcome run_calls(fake_model::FakeModelServer& server, const CallsRun& run) {
  nlohmann::json answers = nlohmann::json::array();
  for (std::size_t i = 0; i < run.calls.size(); ++i) {
    answers.push_back({{"blocks", nlohmann::json::array({{{"type", "tool_use"},
                                                          {"id", "s" + std::to_string(i + 1)},
                                                          {"name", run.calls[i].first},
                                                          {"input", run.calls[i].second}}})}});
  }
  answers.push_back({{"text", "done"}, {"repeat", true}});
  auto scripted = server.set_script_json(answers);
  EXPECT_TRUE(scripted.has_value()) << scripted.error();
  const std::size_t before = server.requests().size();
  std::vector<std::string> args{"-p", run.prompt};
  args.insert(args.end(), run.args.begin(), run.args.end());
  CallsOutcome out;
  auto child = platform::Child::spawn(probe_spawn_options(args, run.cwd, run.home, run.env));
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error().to_string();
    return out;
  }
  child->close_stdin();
  platform::ReadOptions read;
  read.timeout = std::chrono::seconds(120);
  const auto output = platform::read_output(*child, read);
  auto status = child->wait(std::chrono::seconds(30));
  if (!status) {
    ADD_FAILURE() << "pavix did not end within its time";
    status = child->kill_group();
  }
  out.code = status->code.value_or(-1);
  out.err = output.err;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    for (const nlohmann::json& m : requests[i]["body"]["messages"]) {
      if (m.value("role", "") != "tool") continue;
      out.results[m.value("tool_call_id", "")] = m["content"].is_string() ? m["content"].get<std::string>()
                                                                          : m["content"].dump();
    }
  }
  return out;
}

// The frames of a run with --sse, read from its standard output as they come.
class SseFrames {
 public:
  explicit SseFrames(int fd) : fd_(fd) {}
  // The next frame's event name and data; nullopt at the end of the output or after 60 s.
  std::optional<std::pair<std::string, nlohmann::json>> next() {
    for (;;) {
      const std::size_t end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        const std::string frame = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        const std::size_t data = frame.find("\ndata: ");
        if (!frame.starts_with("event: ") || data == std::string::npos) continue;
        return std::pair{frame.substr(7, data - 7), nlohmann::json::parse(frame.substr(data + 7))};
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// A home and a work folder in a temporary root, and a fake model server that the home's
// config.toml points pavix at, with `run_bash` always offered.
class ProbeFixture : public BinaryFixture {
 protected:
  ProbeFixture() : BinaryFixture("pavix-probe") {}
  void SetUp() override {
    BinaryFixture::SetUp();
    std::filesystem::create_directories(work_ / ".pavix");
    write_config("always_on = [\"run_bash\"]\n");
  }

  // The project's settings file.
  void write_settings(const nlohmann::json& settings) {
    tevra::testing::write_file(work_ / ".pavix" / "settings.json", settings.dump(2));
  }

  // A project hook that blocks every `run_bash` call its condition matches, with the reason
  // "stopped by the probe hook".
  static nlohmann::json blocking_hook(const std::string& condition) {
    return {{"PreToolUse",
             nlohmann::json::array(
                 {{{"matcher", "run_bash"},
                   {"hooks", nlohmann::json::array({{{"type", "command"},
                                                     {"command", "echo stopped by the probe hook >&2; exit 2"},
                                                     {"if", condition}}})}}})}};
  }

  // A prompt no earlier run of this test used.
  std::string next_prompt() { return "run the command (probe " + std::to_string(++runs_) + ")"; }

  int runs_ = 0;
};

}  // namespace tevra::cli::probe
