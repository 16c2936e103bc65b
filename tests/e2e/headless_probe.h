// Test support for the end-to-end permission probes: one plain headless run of the real pavix
// in which the scripted model asks for a single tool call, read back from the run's standard
// error and from the requests the fake model server saw. Used by the tests beside it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/binary_fixture.h"
#include "core/platform/process.h"
#include "tests/support/fake_model_server/fake_model_server.h"
#include "tests/support/fake_model_server/wire.h"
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
  std::string after;        // run_probe_batch: what its `after_each` found wrong after the call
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
  std::string out;  // standard output (the --sse frames where asked for)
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
  out.out = output.out;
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

// Several calls in one plain run: the model asks for them in turn, one to an answer, each answer
// played only for the request that brings the result of the call before it (so that a request
// still on its way from an earlier run cannot take a step of this one). A run costs a start of
// the program and its look at the repository: these calls share one. They must not need runs of
// their own: a plain run answers no question and takes no grant, so each call is judged by the
// settings and its own words, as in a run of its own; what a call that runs leaves in the
// folders, the next finds there as it would after a run of its own.
struct ProbeBatch {
  std::string tool;
  std::vector<nlohmann::json> inputs;  // one call each
  std::vector<std::string> args;       // after "-p <prompt>", as in ProbeRun
  std::filesystem::path cwd;
  std::filesystem::path home;
  std::vector<std::pair<std::string, std::string>> env;
  // Set up for call k (write the file it would remove) and look at what it left behind (empty
  // when all is well), as a test does around a run of its own. Between the calls of a run the
  // server's thread calls them, before the model's next step reaches the program.
  std::function<void(std::size_t)> before_each;
  std::function<std::string(std::size_t)> after_each;
  std::size_t calls_per_run = 32;
};

// What each call of `batch` came to, read as run_probe reads it. `prompt` gives each run a prompt
// no other run used. A run that ends otherwise than after its last call's result (a plain run
// that had to ask, one that failed or timed out) proves nothing of the calls it left unclear:
// those are run again one to a run (run_probe), so that each outcome is what a run of its own
// would show, with `before_each` and `after_each` around each.
inline std::vector<ProbeOutcome> run_probe_batch(fake_model::FakeModelServer& server,
                                                 const std::function<std::string()>& prompt, const ProbeBatch& batch) {
  const std::size_t n = batch.inputs.size();
  std::vector<ProbeOutcome> outcomes(n);
  static std::size_t serial = 0;
  // What the server's thread shares with this one; `closed` keeps it from calling the test's
  // functions once the run is over.
  struct Shared {
    std::mutex mu;
    bool closed = false;
    std::map<std::string, std::size_t> call_of;  // id -> call
    std::vector<bool> seen;                      // the result of the call came back
  };
  std::vector<std::size_t> alone;  // calls to run again one to a run
  for (std::size_t first = 0; first < n;) {
    const std::size_t last = std::min(n, first + std::max<std::size_t>(batch.calls_per_run, 1));
    const std::string run_prompt = prompt();
    const std::string tag = "b" + std::to_string(++serial) + "_";
    auto shared = std::make_shared<Shared>();
    shared->seen.assign(n, false);
    nlohmann::json script = nlohmann::json::array();
    for (std::size_t k = first; k < last; ++k) {
      const std::string id = tag + std::to_string(k);
      shared->call_of[id] = k;
      nlohmann::json answer = {
          {"blocks", nlohmann::json::array(
                         {{{"type", "tool_use"}, {"id", id}, {"name", batch.tool}, {"input", batch.inputs[k]}}})}};
      if (k == first) {
        answer["match"] = run_prompt;
      } else {
        answer["after_call"] = tag + std::to_string(k - 1);
      }
      script.push_back(std::move(answer));
    }
    script.push_back({{"after_call", tag + std::to_string(last - 1)}, {"text", "done"}});
    script.push_back({{"text", "done"}, {"repeat", true}});
    auto scripted = server.set_script_json(script);
    EXPECT_TRUE(scripted.has_value()) << scripted.error();
    const std::size_t before = server.requests().size();
    server.observe_chat_requests([shared, &batch, &outcomes, last](const nlohmann::json& body) {
      const std::optional<std::string> id = fake_model::newest_tool_result_call(body);
      std::lock_guard lock(shared->mu);
      if (shared->closed || !id) return;
      const auto it = shared->call_of.find(*id);
      if (it == shared->call_of.end() || shared->seen[it->second]) return;
      const std::size_t k = it->second;
      shared->seen[k] = true;
      if (batch.after_each) outcomes[k].after = batch.after_each(k);
      if (k + 1 < last && batch.before_each) batch.before_each(k + 1);
    });
    if (batch.before_each) batch.before_each(first);

    std::vector<std::string> args{"-p", run_prompt};
    args.insert(args.end(), batch.args.begin(), batch.args.end());
    auto child = platform::Child::spawn(probe_spawn_options(std::move(args), batch.cwd, batch.home, batch.env));
    ProbeOutcome run;
    bool ended = false;
    if (child) {
      child->close_stdin();
      platform::ReadOptions read;
      read.timeout = std::chrono::seconds(30 + 5 * (last - first));
      auto output = platform::read_output(*child, read);
      auto status = child->wait(std::chrono::seconds(30));
      ended = status.has_value();
      if (!status) status = child->kill_group();
      run.code = status->code.value_or(-1);
      run.err = output.err;
    } else {
      run.err = "spawn: " + child.error().to_string();
    }
    {
      std::lock_guard lock(shared->mu);
      shared->closed = true;
    }
    server.observe_chat_requests(nullptr);
    run.asked = run.err.find(") requires permission") != std::string::npos;

    const auto requests = server.requests();
    std::map<std::string, std::string> results;
    for (std::size_t i = before; i < requests.size(); ++i) {
      const nlohmann::json& messages = requests[i]["body"]["messages"];
      if (!messages.is_array() || messages.dump().find(run_prompt) == std::string::npos) continue;
      run.requests += messages.dump();
      for (const nlohmann::json& m : messages) {
        if (m.value("role", "") != "tool") continue;
        results[m.value("tool_call_id", "")] = m["content"].is_string() ? m["content"].get<std::string>()
                                                                        : m["content"].dump();
      }
    }
    // A run that asked, ended early or did not end leaves its calls unclear: each runs alone.
    bool clear = ended && !run.asked;
    for (std::size_t k = first; k < last && clear; ++k) clear = results.contains(tag + std::to_string(k));
    for (std::size_t k = first; k < last; ++k) {
      ProbeOutcome& o = outcomes[k];
      o.code = run.code;
      o.err = run.err;
      o.requests = run.requests;
      if (auto it = results.find(tag + std::to_string(k)); it != results.end()) o.tool_result = it->second;
      if (!clear) alone.push_back(k);
    }
    first = last;
  }
  for (std::size_t k : alone) {
    const std::string found = outcomes[k].after;
    if (batch.before_each) batch.before_each(k);
    outcomes[k] = run_probe(server,
                            {prompt(), batch.tool, batch.inputs[k], batch.args, batch.cwd, batch.home, batch.env});
    if (batch.after_each) outcomes[k].after = batch.after_each(k);
    // What the batch's run did to the call's files stays said.
    if (!found.empty()) outcomes[k].after = found + (outcomes[k].after.empty() ? "" : "; " + outcomes[k].after);
  }
  return outcomes;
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

  // run_probe_batch in this fixture's folders, with its server and prompts.
  std::vector<ProbeOutcome> run_batch(ProbeBatch batch) {
    if (batch.cwd.empty()) batch.cwd = work_;
    if (batch.home.empty()) batch.home = home_;
    return run_probe_batch(
        server_, [this] { return next_prompt(); }, batch);
  }

  // Each of `commands` through run_bash with `mode`, `before_each` and `after_each` around each
  // call: all in one run (run_batch) when `together`, for calls that a rule refuses or a hook
  // blocks; else one run each, for calls that ask (a plain run that asks ends there).
  std::vector<ProbeOutcome> run_commands(const std::vector<std::string>& commands, const std::vector<std::string>& mode,
                                         bool together, const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::function<void(std::size_t)>& before_each,
                                         const std::function<std::string(std::size_t)>& after_each) {
    if (together) {
      ProbeBatch batch{"run_bash", {}, mode, work_, home_, env, before_each, after_each};
      for (const std::string& c : commands) batch.inputs.push_back({{"command", c}});
      return run_batch(std::move(batch));
    }
    std::vector<ProbeOutcome> out;
    for (std::size_t k = 0; k < commands.size(); ++k) {
      if (before_each) before_each(k);
      out.push_back(
          run_probe(server_, {next_prompt(), "run_bash", {{"command", commands[k]}}, mode, work_, home_, env}));
      if (after_each) out.back().after = after_each(k);
    }
    return out;
  }

  int runs_ = 0;
};

}  // namespace tevra::cli::probe
