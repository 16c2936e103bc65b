// Test support for the shell tools: a working folder and TEVRA_HOME in a temporary folder, a
// session log path beside them and a front end that drains the event channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/protocol/events.h"
#include "core/async/channel.h"
#include "core/tools/tool.h"
#include "tests/support/testing/testing.h"

namespace tevra::tools::shell::testing_support {

class ShellFixture {
 public:
  ShellFixture() {
    std::filesystem::create_directories(work());
    auto channel = async::Channel<protocol::AgentEvent>(64);
    events_ = channel.sender;
    drain_ = std::thread([this, rx = channel.receiver] {
      for (;;) {
        auto e = rx.recv();
        if (!e) return;
        if (auto* b = std::get_if<protocol::ev::BgShellStarted>(&*e)) {
          std::lock_guard lock(mu_);
          started_.push_back(b->pid);
        }
        if (auto* b = std::get_if<protocol::ev::BgShellFinished>(&*e)) {
          std::lock_guard lock(mu_);
          finished_.push_back(b->pid);
        }
        if (auto* p = std::get_if<protocol::ev::ToolPartialOutput>(&*e)) {
          {
            std::lock_guard lock(mu_);
            chunks_.push_back(p->chunk);
            joined_ += p->chunk;
          }
          arrived_.notify_all();
        }
      }
    });
  }
  ~ShellFixture() {
    events_ = {};
    if (drain_.joinable()) drain_.join();
  }

  std::filesystem::path work() const { return tmp_.path() / "work"; }
  std::filesystem::path session_log() const { return tmp_.path() / "sessions" / "s1.jsonl"; }
  std::filesystem::path tool_results() const { return tmp_.path() / "sessions" / "s1" / "tool-results"; }

  // A context for one call; the events sender is only closed when the fixture goes.
  ToolContext context(async::CancelToken cancel = {}) const {
    ToolContext c;
    c.working_dir = work();
    c.session_log_path = session_log();
    c.tool_call_id = "call-1";
    c.events = events_;
    c.cancel = std::move(cancel);
    return c;
  }
  // The pids of the BgShellStarted events seen so far.
  std::vector<std::string> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // The pids of the BgShellFinished events seen so far.
  std::vector<std::string> finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<std::string> chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  // The chunks once their text reaches `text` (events arrive on the drain thread a little after
  // the call returns), or as they stand after five seconds.
  std::vector<std::string> chunks_once(const std::string& text) const {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return joined_.size() >= text.size(); });
    return chunks_;
  }

 protected:
  testing::TempDir tmp_;
  testing::ScopedEnv home_{"TEVRA_HOME", (tmp_.path() / "home").string()};
  protocol::EventSender events_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> chunks_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::string joined_;
  std::thread drain_;
};

}  // namespace tevra::tools::shell::testing_support
