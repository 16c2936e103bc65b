#include "core/agent/spawner.h"

#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <exception>

#include "core/async/join_thread.h"
#include "core/async/parked_threads.h"
#include "core/async/running_at_exit.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::agent {
namespace {

// What was thrown, as the panic message.
std::string panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("non-string panic payload");
  } catch (...) {
    return "non-string panic payload";
  }
}

void run_agent_task(std::unique_ptr<AgentTaskState> state, AgentMainLoop main_loop) {
  // The wrapper's own clones: the main loop's state goes away before the panic is reported.
  EventSender events = state->events;
  std::shared_ptr<task_log::TaskRecorder> recorder = state->recorder;
  std::exception_ptr error;
  std::string backtrace;
  try {
    main_loop(*state);
  } catch (...) {
    error = std::current_exception();
    backtrace = capture_backtrace();
  }
  if (!error) return;
  state.reset();
  main_loop = nullptr;

  const std::string text = agent_panic_text(panic_message(error), backtrace);
  TEVRA_ERROR(log::targets::kAgent, "agent task panicked", log::str("panic", text));
  if (recorder) task_log::record_agent_panic(*recorder, text);
  auto sent = events.send(AgentEvent{ev::Error{text}});
  if (!sent) {
    TEVRA_WARN(log::targets::kCoreAgent, "failed to forward agent panic",
               log::str("err", async::to_string(sent.error().error)));
  }
}

}  // namespace

AgentJoinHandle& AgentJoinHandle::operator=(AgentJoinHandle&& other) noexcept {
  if (this != &other) {
    detach_if_running();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

AgentJoinHandle::~AgentJoinHandle() { detach_if_running(); }

void AgentJoinHandle::detach_if_running() {
  // Detached on purpose: dropping the handle must not stop or wait for the agent, whose main loop
  // ends by itself once its command channel closes or its token is cancelled.
  if (thread_.joinable()) thread_.detach();
}

bool AgentJoinHandle::join(const async::Deadline& deadline) {
  if (!thread_.joinable()) return true;
  auto r = done_.recv(deadline);
  if (!r && r.error() == async::AsyncError::kTimedOut) return false;
  thread_.join();
  return true;
}

void AgentJoinHandle::join() {
  if (!thread_.joinable()) return;
  (void)done_.recv();
  thread_.join();
}

fs::path tasks_dir() { return task_log::tasks_dir(); }

std::string agent_panic_text(std::string_view message, std::string_view backtrace) {
  std::string text = "agent panicked: ";
  text += message;
  text += "\nbacktrace:\n";
  text += backtrace;
  return text;
}

std::string capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (n <= 0) return "<backtrace unavailable>";
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return "<backtrace unavailable>";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void interrupt_signal_bump(const InterruptSender& interrupt) {
  interrupt.modify([](std::uint64_t& n) { n = (n | 1U) + 1; });
}

void interrupt_signal_unapproved(const InterruptSender& interrupt) {
  interrupt.modify([](std::uint64_t& n) { n = ((n | 1U) + 1) | 1U; });
}

AgentHandle agent_spawn(std::shared_ptr<const provider::ModelProvider> model,
                        std::vector<std::shared_ptr<void>> extra_handles, session::SessionWriter session_writer,
                        AgentConfig config, task_log::TaskRecording recording, AgentMainLoop main_loop) {
  return agent_spawn(std::move(model), std::move(extra_handles),
                     std::make_shared<session::SharedSessionWriter>(std::move(session_writer)), std::move(config),
                     std::move(recording), std::move(main_loop));
}

AgentHandle agent_spawn(std::shared_ptr<const provider::ModelProvider> model,
                        std::vector<std::shared_ptr<void>> extra_handles,
                        std::shared_ptr<session::SharedSessionWriter> shared_writer, AgentConfig config,
                        task_log::TaskRecording recording, AgentMainLoop main_loop) {
  auto events = async::Channel<AgentEvent>(kEventChannelCapacity);
  auto commands = async::Channel<AgentCommand>(kCommandChannelCapacity);
  auto steers = async::Channel<SteerMessage>(kSteerChannelCapacity);
  auto interrupt = async::Watch<std::uint64_t>(0);
  async::CancelToken cancel;

  std::shared_ptr<task_log::TaskRecorder> recorder = task_log::task_recorder_open(recording);
  AgentHandle handle;
  if (recorder) handle.task = TaskLabels{recorder->task_id(), recorder->folder(), recorder->events_path()};

  auto state = std::make_unique<AgentTaskState>(
      AgentTaskState{std::move(config), std::move(model), std::move(interrupt.receiver), std::move(extra_handles),
                     std::move(events.sender), shared_writer, std::move(commands.receiver), std::move(steers.receiver),
                     cancel, std::move(recorder)});

  auto [done_tx, done_rx] = async::OneShot<bool>();
  // The thread keeps its own share of the token until the very end: the task's state and its main
  // loop are torn down first, and whatever they still run (helpers that wait on the token while
  // they are joined) never finds it freed under them by whoever drops the last other copy (the
  // background hub, on the main thread at exit).
  // A front end that stops waiting leaves the task to the process exit; until the task and its
  // helpers (hook runs, index syncs) are done, the program ends without destroying its statics.
  std::move_only_function<void()> body = [state = std::move(state), main_loop = std::move(main_loop),
                                          done = std::move(done_tx), held = cancel,
                                          running = async::RunningAtExit()]() mutable {
    ::pthread_setname_np(::pthread_self(), "agent");
    try {
      run_agent_task(std::move(state), std::move(main_loop));
    } catch (...) {
      // Reporting the panic itself failed (out of memory, most likely); end only this task.
      async::report_failure("agent", "agent task wrapper failed");
    }
    running.end();
    (void)done.send(true);
  };
  // A run's first agent starts on a thread parked before the HTTP library began loading.
  std::optional<std::thread> parked = async::start_on_parked_thread(body);
  std::thread thread = parked ? std::move(*parked) : std::thread(std::move(body));

  handle.events = std::move(events.receiver);
  handle.commands = std::move(commands.sender);
  handle.steers = std::move(steers.sender);
  handle.interrupt = std::move(interrupt.sender);
  handle.cancel = cancel;
  handle.session_writer = std::move(shared_writer);
  handle.join = AgentJoinHandle(std::move(thread), std::move(done_rx));
  return handle;
}

}  // namespace tevra::agent
