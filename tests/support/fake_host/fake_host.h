// Test side of the host application's stand-in: writes its script, gives the command that starts
// it, and reads what it logged (its pids and every line it received).
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/testing/paths.h"

namespace tevra::testing {

// The stand-in program, built beside the test binaries.
inline std::string fake_host_bin() { return build_path("tests/support/fake_host/fake_host"); }

class FakeHost {
 public:
  // `binary` is the fake_host program; the script and log live in `dir`.
  FakeHost(std::filesystem::path binary, std::filesystem::path dir, nlohmann::json script = nlohmann::json::object())
      : binary_(std::move(binary)), dir_(std::move(dir)) {
    set_script(std::move(script));
  }

  // Replaces the script (its `log` is always this host's log file).
  void set_script(nlohmann::json script) {
    script["log"] = log_path().string();
    std::ofstream(script_path()) << script.dump();
  }
  std::vector<std::string> command() const { return {binary_.string(), script_path().string()}; }
  std::filesystem::path script_path() const { return dir_ / "fake_host_script.json"; }
  std::filesystem::path log_path() const { return dir_ / "fake_host.log"; }

  // Every logged line, pid lines included.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The lines received, without the pid lines.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (auto& l : log_lines())
      if (!l.starts_with("pid ")) out.push_back(l);
    return out;
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (auto& l : log_lines())
      if (l.starts_with("pid ")) out.push_back(static_cast<pid_t>(std::stol(l.substr(4))));
    return out;
  }
  // The tools/call requests received, by tool name in order.
  std::vector<std::string> tools_called() const {
    std::vector<std::string> out;
    for (auto& l : received()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("method", "") == "tools/call") out.push_back(j["params"].value("name", ""));
    }
    return out;
  }
  void clear_log() const { std::ofstream(log_path(), std::ios::trunc); }

 private:
  std::filesystem::path binary_;
  std::filesystem::path dir_;
};

// Waits (at most `bound`) until no process `pid` exists any more; false when one still does.
inline bool wait_process_gone(pid_t pid, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tevra::testing
