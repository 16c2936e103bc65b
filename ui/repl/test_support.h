// Test support for the REPL tests: output captured in files, input fed through a pipe, a real
// agent thread (agent_spawn) running a scripted main loop, and a bound on every REPL run so a
// broken wake-up fails the test instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/spawner.h"
#include "tests/support/testing/testing.h"
#include "ui/repl/output.h"

namespace tevra::repl::test {

// Two files standing for standard output and standard error, or one for both.
class CapturedOutput {
 public:
  explicit CapturedOutput(bool combined = false)
      : out_fd_(open_file(dir_ / "out")),
        err_fd_(combined ? out_fd_ : open_file(dir_ / "err")),
        output_(out_fd_, err_fd_) {}
  ~CapturedOutput() {
    ::close(out_fd_);
    if (err_fd_ != out_fd_) ::close(err_fd_);
  }
  ReplOutput& output() { return output_; }
  std::string out() const { return testing::read_file(dir_ / "out"); }
  std::string err() const { return out_fd_ == err_fd_ ? out() : testing::read_file(dir_ / "err"); }
  int out_fd() const { return out_fd_; }
  int err_fd() const { return err_fd_; }

 private:
  static int open_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    return fd;
  }
  testing::TempDir dir_{"pavix-repl"};
  int out_fd_;
  int err_fd_;
  ReplOutput output_;
};

// A pipe whose read end stands for standard input.
class InputPipe {
 public:
  InputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  explicit InputPipe(std::string_view text) : InputPipe() {
    write(text);
    close_input();
  }
  ~InputPipe() {
    close_input();
    ::close(read_fd_);
  }
  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(write_fd_, text.data(), text.size());
      if (n <= 0) std::abort();
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Runs `body` on a thread and waits for it; a body still running after a generous bound fails
// the test and ends the process, since nothing could wake it.
inline void run_bounded(std::function<void()> body) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    body();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
    ADD_FAILURE() << "the REPL never ended";
    std::_Exit(3);
  }
  lock.unlock();
  t.join();
}

// What the scripted agent received, for the test to check after the run.
struct AgentLog {
  std::mutex mu;
  std::vector<protocol::AgentCommand> commands;
  bool cancelled = false;

  std::vector<std::string> prompts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : commands) {
      if (const auto* p = std::get_if<protocol::cmd::Prompt>(&c)) out.push_back(p->text);
      if (const auto* s = std::get_if<protocol::cmd::SlashCommand>(&c)) out.push_back(s->line);
    }
    return out;
  }
};

// The script's reaction to one command: send events, wait for replies. It may return false to end
// the agent task (as if the session ended).
using Script = std::function<bool(const protocol::AgentCommand& command, agent::AgentTaskState& state)>;

// A real agent thread serving commands with `script` until it is cancelled or the commands end;
// each prompt's and slash command's served signal is answered after its script.
// On cancellation it runs `on_cancel` (events sent while the REPL drains) and returns.
// `session_log` names the session (no file is written); none is the disabled session.
inline agent::AgentHandle spawn_scripted(std::shared_ptr<AgentLog> log, Script script,
                                         std::function<void(agent::AgentTaskState&)> on_cancel = {},
                                         std::optional<std::filesystem::path> session_log = std::nullopt) {
  return agent::agent_spawn(
      nullptr, {}, session_log ? session::SessionWriter::adopt(-1, *session_log) : session::SessionWriter::discarding(),
      agent::AgentConfig{}, task_log::TaskRecording::none(),
      [log, script = std::move(script), on_cancel = std::move(on_cancel)](agent::AgentTaskState& s) {
        for (;;) {
          // Like the agent loop: once cancelled, commands still queued are not served.
          if (s.cancel.is_cancelled()) break;
          auto command = s.commands.recv(s.cancel);
          if (!command) break;
          const bool go_on = script(*command, s);
          // Like the agent loop: a prompt or slash command is served once its script has run.
          if (auto* slash = std::get_if<protocol::cmd::SlashCommand>(&*command)) (void)slash->served.send({});
          if (auto* prompt = std::get_if<protocol::cmd::Prompt>(&*command)) (void)prompt->served.send({});
          {
            std::lock_guard lock(log->mu);
            log->commands.push_back(std::move(*command));
          }
          if (!go_on) return;
        }
        if (s.cancel.is_cancelled()) {
          {
            std::lock_guard lock(log->mu);
            log->cancelled = true;
            // What the front end sent before it cancelled is logged (unserved), so a test sees
            // the same commands however the cancel raced with their reading.
            while (auto queued = s.commands.try_recv()) log->commands.push_back(std::move(*queued));
          }
          if (on_cancel) on_cancel(s);
        }
      });
}

// Sends one event from the scripted agent.
inline void emit(agent::AgentTaskState& s, protocol::AgentEvent event) { (void)s.events.send(std::move(event)); }

// The reply a prompt or an automatic answer sent; a missing reply fails the test.
template <class T>
T reply_of(async::OneShotReceiver<T>& rx) {
  auto r = rx.try_recv();
  if (!r) {
    ADD_FAILURE() << "no reply was sent";
    return T{};
  }
  return std::move(*r);
}

inline protocol::AgentEvent done_event() { return protocol::ev::Done{protocol::StopReason{}}; }

}  // namespace tevra::repl::test
