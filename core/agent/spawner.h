// Starting an agent: the channels a front end (or a supervising agent) talks through, the task
// log, and the thread that runs the agent's main loop inside a wrapper that turns an escaped
// exception into a log event, a task-log record and an Error event instead of a silent death.
// Used by the interactive launcher, the headless runner and the sub-agent spawners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/agent_config.h"
#include "core/agent/vocabulary.h"
#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/oneshot.h"
#include "core/async/watch.h"
#include "core/provider/model_provider.h"
#include "core/session/writer.h"
#include "core/task_log/recorder.h"

namespace tevra::agent {

namespace fs = std::filesystem;

// Present when the task is recorded.
struct TaskLabels {
  std::string task_id;
  fs::path folder;
  fs::path events_path;
};

using InterruptSender = async::WatchSender<std::uint64_t>;
using InterruptReceiver = async::WatchReceiver<std::uint64_t>;

// Everything the agent task owns while its main loop runs.
struct AgentTaskState {
  AgentConfig config;
  std::shared_ptr<const provider::ModelProvider> model;
  InterruptReceiver interrupt;
  std::vector<std::shared_ptr<void>> extra_handles;
  EventSender events;
  std::shared_ptr<session::SharedSessionWriter> session_writer;
  CommandReceiver commands;
  SteerReceiver steers;
  async::CancelToken cancel;
  std::shared_ptr<task_log::TaskRecorder> recorder;
};

// The agent's main loop. It returns when the command channel closes, the token is cancelled or
// the session ends; whatever it throws is caught by the task wrapper.
using AgentMainLoop = std::move_only_function<void(AgentTaskState&)>;

// The agent task's thread. Dropping an unjoined handle detaches the thread: the task keeps running
// until its main loop returns, which nobody may be left to wait for (a front end that quits).
class AgentJoinHandle {
 public:
  AgentJoinHandle() = default;
  AgentJoinHandle(std::thread thread, async::OneShotReceiver<bool> done)
      : thread_(std::move(thread)), done_(std::move(done)) {}
  AgentJoinHandle(AgentJoinHandle&&) noexcept = default;
  AgentJoinHandle& operator=(AgentJoinHandle&& other) noexcept;
  ~AgentJoinHandle();

  // Waits for the task to end; false when `deadline` passed first.
  bool join(const async::Deadline& deadline);
  // Waits for the task to end, however long that takes.
  void join();
  bool joinable() const { return thread_.joinable(); }

 private:
  void detach_if_running();

  std::thread thread_;
  async::OneShotReceiver<bool> done_;
};

struct AgentHandle {
  std::optional<TaskLabels> task;
  EventReceiver events;
  CommandSender commands;
  SteerSender steers;
  InterruptSender interrupt;
  async::CancelToken cancel;
  std::shared_ptr<session::SharedSessionWriter> session_writer;
  AgentJoinHandle join;
};

// Creates the channels (events 64, commands 32, steers 8), the interrupt watch (0) and a new
// token, opens the task log the choice asks for (a log that cannot be opened only loses the log),
// and starts `main_loop` on the agent's thread inside the panic-catching wrapper. Never fails.
AgentHandle agent_spawn(std::shared_ptr<const provider::ModelProvider> model,
                        std::vector<std::shared_ptr<void>> extra_handles, session::SessionWriter session_writer,
                        AgentConfig config, task_log::TaskRecording recording, AgentMainLoop main_loop);
// The same over a session writer that start-up already shares.
AgentHandle agent_spawn(std::shared_ptr<const provider::ModelProvider> model,
                        std::vector<std::shared_ptr<void>> extra_handles,
                        std::shared_ptr<session::SharedSessionWriter> session_writer, AgentConfig config,
                        task_log::TaskRecording recording, AgentMainLoop main_loop);

// The default tasks folder (.pavix/tasks in the home folder, else pavix-tasks in the temp folder).
fs::path tasks_dir();

// "agent panicked: {message}\nbacktrace:\n{backtrace}".
std::string agent_panic_text(std::string_view message, std::string_view backtrace);

// A readable description of the calling thread's stack.
std::string capture_backtrace();

// Adds one to the interrupt counter and wakes the receivers; harmless once the task has ended.
// The counter's lowest bit tells why the latest interrupt came: clear for the user's own stop.
void interrupt_signal_bump(const InterruptSender& interrupt);
// The same for a run that stops the turn because a call needed an approval nobody can give (a
// headless run without a person to ask): the turn's note then says so, not that the user stopped it.
void interrupt_signal_unapproved(const InterruptSender& interrupt);
// Whether the latest interrupt of `value` (the counter) came from interrupt_signal_unapproved.
inline bool interrupt_was_unapproved(std::uint64_t value) { return (value & 1U) != 0; }

}  // namespace tevra::agent
