#include "cli/headless/runner.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <span>

#include "cli/headless/pending.h"
#include "cli/headless/reader.h"
#include "cli/headless/stream.h"
#include "core/agent/hook_emitters.h"
#include "core/agent/startup_marks.h"
#include "core/async/clock.h"
#include "core/async/join_thread.h"
#include "core/async/wait.h"
#include "core/background/bg_store.h"
#include "core/base/known_secrets.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/file_guard.h"
#include "core/platform/signals.h"
#include "core/prompt/attachments.h"

namespace tevra::cli::headless {

namespace ev = protocol::ev;

namespace {

// Turns SIGINT, SIGTERM and SIGHUP into a cancelled token the event loop waits on.
class SignalWatcher {
 public:
  SignalWatcher() {
    if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    // On a thread parked before the HTTP library began loading: a thread started now would wait
    // for the end of that load, and the prompt would reach the agent only after it.
    thread_ = async::JoinThread(
        "headless-signals", [this] { watch(); }, async::Launch::kParked);
  }
  ~SignalWatcher() {
    if (stop_pipe_[1] >= 0) {
      const char b = 1;
      (void)!::write(stop_pipe_[1], &b, 1);
    }
    thread_.join();
    for (int fd : stop_pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  const async::CancelToken& token() const { return fired_; }

 private:
  void watch() {
    const int sig_fd = platform::signal_fd();
    if (sig_fd < 0 || stop_pipe_[0] < 0) return;
    for (;;) {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      while (auto sig = platform::take_signal()) {
        if (*sig == SIGINT || *sig == SIGTERM || *sig == SIGHUP) fired_.cancel();
      }
    }
  }

  int stop_pipe_[2] = {-1, -1};
  async::CancelToken fired_;
  async::JoinThread thread_;
};

struct OpenCall {
  std::string name;
  std::string input_shown;  // what the call's line shows of its input
};

struct LastFinalAnswer {
  std::optional<std::string> text;
  std::optional<protocol::StructuredFinalAnswer> structured;
};

// Whether two descriptors reach one file (both outputs on one terminal).
bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return a == b || (::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
}

// One run: the state of the event loop and the handling of each event.
class Run {
 public:
  // nullopt: go on; a code: the run ends with it (after the resume hint and the ending step).
  using Step = std::expected<std::optional<int>, HeadlessError>;

  Run(const HeadlessOptions& options, agent::AgentHandle agent, HeadlessIo io, async::CancelToken interrupt)
      : options_(options),
        agent_(std::move(agent)),
        io_(io),
        interrupt_(std::move(interrupt)),
        out_(std::make_shared<Output>(io.out_fd, options.sse ? OutputForm::kFrames : OutputForm::kText)),
        err_(std::make_shared<Output>(io.err_fd)),
        one_file_(same_file(io.out_fd, io.err_fd)),
        session_id_(session_id_from_log_path(options.session_log_path)) {}

  HeadlessResult run(protocol::cmd::Prompt prompt) {
    if (options_.sse) {
      agent::InterruptSender bump = agent_.interrupt;
      reader_.emplace(DecisionReaderArgs{io_.in_fd, pending_, agent_.steers,
                                         [bump] { agent::interrupt_signal_bump(bump); }, err_, kReaderSteerBuffer});
      if (session_id_) {
        if (auto w = write_sse_event(*out_, "session", nlohmann::json{{"id", *session_id_}}); !w)
          return fail(w.error());
      }
    }
    if (auto sent = agent_.commands.send(protocol::AgentCommand(std::move(prompt))); !sent) {
      return fail(HeadlessError{EPIPE, "channel closed"});
    }
    return loop();
  }

 private:
  HeadlessResult loop() {
    std::minstd_rand order(std::random_device{}());
    // The end of the host's input, looked at once: a run that waits only for background commands
    // then stops them and ends.
    const async::Waitable* input_end = reader_ ? &reader_->input_ended() : nullptr;
    for (;;) {
      // The two sources are polled in a random order, so a steady stream of events cannot keep
      // an interrupt waiting, nor the other way round.
      const bool interrupt_first = (order() & 1U) != 0;
      std::array<const async::Waitable*, 3> sources{&interrupt_, &agent_.events, input_end};
      if (!interrupt_first) std::swap(sources[0], sources[1]);
      auto ready = async::select(std::span(sources.data(), input_end ? 3 : 2), nullptr, nullptr);
      if (!ready) continue;
      if (*ready == 2) {
        input_end = nullptr;
        host_left();
        Step step = finish_if_background_done();
        if (!step) return fail(step.error());
        if (*step) return finish(**step);
        continue;
      }
      const bool is_interrupt = (*ready == 0) == interrupt_first;
      if (is_interrupt) return interrupted();
      auto event = agent_.events.try_recv();
      if (!event) {
        if (event.error() == async::AsyncError::kClosed) return agent_gone();
        continue;
      }
      if (auto w = release_held(&*event); !w) return fail(w.error());
      Step step = std::visit([this](auto& e) { return on(e); }, *event);
      if (!step) return fail(step.error());
      if (*step) return finish(**step);
    }
  }

  // Ctrl-C (or SIGTERM, SIGHUP): the turn is cancelled and the stream still ends as every stream
  // does, with its last frames: the background commands stopped, then done with the reason
  // "cancelled", as a turn the agent cancelled itself ends. What the agent sends after the
  // interrupt is not waited for; a host already gone makes the writes fail, which changes nothing.
  HeadlessResult interrupted() {
    // Plain mode: the answer text that came before the interrupt goes out as it would have without
    // the hold. No frame follows Ctrl-C: what was held of a streamed frame is dropped.
    if (!options_.sse) (void)release_held();
    interrupted_ = true;
    agent_.cancel.cancel();
    (void)stop_background_commands(true);
    (void)frame(sse_done_reason(protocol::StopReason{protocol::StopReason::Kind::kCancelled, {}}));
    return finish(130);
  }

  // The agent task ended without a last Done or Error.
  HeadlessResult agent_gone() {
    if (auto w = release_held(); !w) return fail(w.error());
    (void)end_stdout_line();
    if (auto w = stop_background_commands(true); !w) return fail(w.error());
    if (done_deferred_ && options_.sse) {
      if (auto w = write_final_done(); !w) return fail(w.error());
    }
    return finish(!any_refusal() && done_deferred_ ? 0 : 1);
  }

  // A background agent still running now is stopped when the run lets go of it, and its result
  // never reaches anyone: the run says so and does not end as a success.
  HeadlessResult finish(int code) {
    // Plain mode: whatever way the run ends, the text it wrote ends its line.
    (void)end_stdout_line();
    std::set<std::string> lost = running_subagents_;
    if (options_.running_background_agents) {
      for (std::string& id : options_.running_background_agents()) lost.insert(std::move(id));
    }
    for (const std::string& id : lost) {
      (void)err_->write("pavix: background agent " + id + " was still running and was stopped; its result is lost\n");
    }
    if (!lost.empty() && code == 0) code = 1;
    // A session whose log lost records (a full disk) cannot be resumed as it went, and the run
    // that could not keep it is no success; the warning said why.
    if (session_lost_) {
      if (code == 0) code = 1;
    } else {
      (void)print_resume_hint(*err_, session_id_);
    }
    ending_step();
    return code;
  }

  HeadlessResult fail(HeadlessError error) {
    ending_step();
    return std::unexpected(std::move(error));
  }

  // Stops the reader, reaps the session's background processes, settles every request still
  // pending, ends the agent and lets go of what it still has queued for us.
  void ending_step() {
    if (ended_) return;
    ended_ = true;
    if (reader_) reader_->stop_reading();
    (void)stop_background_commands(false);
    pending_->permissions.answer_all(protocol::Decision::deny());
    cancel_all_pending_user_questions(*pending_);
    reject_all_pending_plan_approvals(*pending_);
    reject_all_pending_plan_mode_approvals(*pending_);
    cancel_all_pending_rewind_picks(*pending_);
    agent_.cancel.cancel();
    const async::Deadline end_wait = async::real_clock().after(interrupted_ ? options_.interrupted_end_wait
                                                                            : options_.agent_end_wait);
    // A plain run is read to its exit: while the agent ends (the session's end hooks, the hook
    // notifications still running), the hooks stopped at their time limit are still named. What
    // else comes is let go, as is an agent blocked on the full channel or on a reply in it.
    if (!options_.sse) {
      while (!agent_.join.join(async::real_clock().after(std::chrono::milliseconds(20))) && !end_wait.expired()) {
        while (auto e = agent_.events.try_recv()) name_stopped_hook(*e);
      }
    }
    agent_.events.close();
    while (auto e = agent_.events.try_recv()) name_stopped_hook(*e);
    // An agent that does not end in time is left to end on its own (its thread is detached when
    // the handle goes).
    (void)agent_.join.join(end_wait);
    if (reader_) reader_->stop_steers();
  }

  // After the run's end, a plain run's standard error still names a hook stopped at its time
  // limit; an --sse run has sent its last frame.
  void name_stopped_hook(const protocol::AgentEvent& e) {
    const auto* w = std::get_if<ev::Warning>(&e);
    if (options_.sse || w == nullptr || w->kind != ev::kHookTimeout) return;
    (void)err_->write("[warning:" + w->kind + "] " + w->message + "\n");
  }

  // The session's background commands go with the run, once, and the run says which it stopped:
  // a bg_shell_finished frame each ("stopped"), before the last frame, and a line on standard
  // error. A host that reads the frames sees every command it was told of end; the user who was
  // told to visit a server learns that it is gone.
  std::expected<void, HeadlessError> stop_background_commands(bool frames) {
    if (background_stopped_) return {};
    background_stopped_ = true;
    const auto reaped = background::reap_background_for_session(options_.session_log_path.value_or(fs::path()));
    for (const auto& r : reaped) {
      if (!r.was_running) continue;
      running_shells_.erase(std::to_string(r.pid));
      if (frames) {
        if (auto w = frame(sse_event(ev::BgShellFinished{std::to_string(r.pid), "stopped"})); !w) return w;
      }
    }
    const std::string line = background::bg_stopped_line(reaped);
    if (!line.empty()) {
      if (auto w = err_->write(line); !w) return w;
    }
    // What the session's commands (and what they left running, ended just now) changed in the
    // files only the user changes was put back: the user hears of what was not told yet.
    for (const platform::PutBack& p : platform::take_unannounced_put_backs()) {
      const ev::Warning warning{std::string(platform::kPutBackWarningKind),
                                base::utf8_lossy(platform::put_back_warning(p))};
      if (frames) {
        if (auto w = frame(sse_event(warning)); !w) return w;
      }
      if (auto w = err_->write("[warning:" + warning.kind + "] " + warning.message + "\n"); !w) return w;
    }
    return {};
  }

  // ---- output helpers -------------------------------------------------------------------------

  // Streamed answer and thinking text is held back as far as it may be the start of a value known
  // to be secret whose rest is still to come (a value the model's stream cut between two deltas
  // would pass the mask of each write); what the next event is not a piece of goes out now, and
  // all of it at the run's end (no `next`).
  std::expected<void, HeadlessError> release_held(const protocol::AgentEvent* next = nullptr) {
    if (next == nullptr || !std::holds_alternative<ev::TokenDelta>(*next)) {
      if (auto w = write_text_delta(text_held_.finish()); !w) return w;
    }
    if (next == nullptr || !std::holds_alternative<ev::ThinkingDelta>(*next)) {
      if (auto w = write_thinking_delta(thinking_held_.finish(), false); !w) return w;
    }
    return {};
  }

  std::expected<void, HeadlessError> write_text_delta(const std::string& text) {
    if (text.empty()) return {};
    if (options_.sse) return frame(sse_event(ev::TokenDelta{text}));
    if (new_paragraph_) {
      // The text of the next model request, after a tool step: a paragraph of its own.
      new_paragraph_ = false;
      if (auto w = write_stdout(base::paragraph_gap(stdout_tail_, text)); !w) return w;
    }
    return write_stdout(text);
  }

  std::expected<void, HeadlessError> write_thinking_delta(const std::string& text, bool redacted) {
    if (text.empty()) return {};
    return frame(sse_event(ev::ThinkingDelta{text, redacted}));
  }

  std::expected<void, HeadlessError> frame(const SseEvent& e) {
    if (!options_.sse) return {};
    return write_sse_event(*out_, e);
  }

  std::expected<void, HeadlessError> write_final_done() {
    const std::string_view text = last_final_.text && !last_final_.text->empty() ? *last_final_.text : answer_text_;
    return write_sse_event(*out_, "done", final_answer_to_json(text, last_final_.structured));
  }

  // Plain mode: a turn that ended through the final-answer tool has its summary only in that
  // answer, so it is written out (once; a summary the model also streamed is not repeated).
  std::expected<void, HeadlessError> write_plain_summary() {
    if (options_.sse || !last_final_.structured || !last_final_.text) return {};
    const std::string& text = *last_final_.text;
    if (base::trim_ws(text).empty() || printed_.find(base::trim_ws(text)) != std::string::npos) return {};
    if (!stdout_ends_with_newline_ && !printed_.empty()) {
      if (auto w = write_stdout("\n"); !w) return w;
    }
    if (auto w = write_stdout(text); !w) return w;
    note_printed(text);
    return {};
  }

  // Plain mode: what was printed, as far as a summary is looked for in it.
  void note_printed(std::string_view text) {
    printed_ += text;
    if (printed_.size() > 2 * kPrintedKept) printed_.erase(0, printed_.size() - kPrintedKept);
  }

  // Plain mode's answer text on standard output, keeping what its end is.
  std::expected<void, HeadlessError> write_stdout(std::string_view text) {
    if (text.empty()) return {};
    auto w = out_->write(text);
    stdout_ends_with_newline_ = text.back() == '\n';
    stdout_tail_ += text;
    if (stdout_tail_.size() > 2) stdout_tail_.erase(0, stdout_tail_.size() - 2);
    stdout_written_ = true;
    if (!base::trim_ws(text).empty()) stdout_has_text_ = true;
    return w;
  }

  // Plain mode: one line feed after text on standard output that does not end in one, so an
  // answer that ends without a Done of its own (cancelled, failed, cut off) still ends its line
  // and what follows does not start behind it.
  std::expected<void, HeadlessError> end_stdout_line() {
    if (options_.sse || !stdout_written_ || stdout_ends_with_newline_) return {};
    return write_stdout("\n");
  }

  Step keep_going(const std::expected<void, HeadlessError>& w) {
    if (!w) return std::unexpected(w.error());
    return std::nullopt;
  }

  // The work the end of the main turn waits for: the background agents and the wake turns their
  // ends queue, in both modes; background shells only while a host is on the other end (a plain
  // run, and one whose host has closed its input, stops them at its end). The agents that were
  // at work when the host left are not waited for: they worked for a host that is gone.
  bool background_running() const {
    const bool host_there = options_.sse && !pending_->input_closed.load();
    const bool agents = std::any_of(running_subagents_.begin(), running_subagents_.end(),
                                    [this](const std::string& id) { return !left_behind_.contains(id); });
    return agents || pending_wakes_ > 0 || (host_there && !running_shells_.empty());
  }

  // The host closed its input: the background agents at work now were started on behalf of a
  // host that has gone. (An agent dispatched once the input had ended is waited for, as in a
  // plain run: nobody left while it worked.)
  void host_left() {
    left_behind_ = running_subagents_;
    if (options_.running_background_agents) {
      for (std::string& id : options_.running_background_agents()) left_behind_.insert(std::move(id));
    }
  }

  // The agents the host left behind, once only they keep the run: stopped, each with a
  // subagent_done frame ("cancelled") and a line on standard error, as background commands are.
  std::expected<void, HeadlessError> stop_left_behind_agents() {
    std::vector<std::string> stopped;
    for (const std::string& id : left_behind_) {
      if (running_subagents_.contains(id)) stopped.push_back(id);
    }
    if (stopped.empty()) return {};
    if (options_.stop_background_agents) options_.stop_background_agents();
    for (const std::string& id : stopped) {
      running_subagents_.erase(id);
      if (auto w = frame(sse_event(ev::SubagentDone{id, "cancelled", "stopped: the host closed its input"})); !w) {
        return w;
      }
      if (auto w = err_->write("Stopped background agent " + id + ": the host closed its input\n"); !w) return w;
    }
    return {};
  }

  Step finish_if_background_done() {
    if (!done_deferred_ || background_running()) return std::nullopt;
    // Plain mode: the answer ends its line before the line on the stopped commands follows.
    if (auto w = end_plain_answer(); !w) return std::unexpected(w.error());
    if (auto w = stop_left_behind_agents(); !w) return std::unexpected(w.error());
    if (auto w = stop_background_commands(true); !w) return std::unexpected(w.error());
    if (options_.sse) {
      if (auto w = write_final_done(); !w) return std::unexpected(w.error());
    }
    return any_refusal() ? 1 : 0;
  }

  // Plain mode's last output of a turn that ended: the summary of a final answer, then a line feed
  // unless the output ends with one (an empty answer included).
  std::expected<void, HeadlessError> end_plain_answer() {
    if (options_.sse) return {};
    if (auto w = write_plain_summary(); !w) return w;
    if (!stdout_ends_with_newline_) return write_stdout("\n");
    return {};
  }

  // Before the denial is delivered, so the agent's reaction cannot overtake the flag. The turn is
  // interrupted once the agent is done with the refused call (at the next call's start, or at the
  // results), so the refusal still runs its PermissionDenied hooks.
  void refuse() {
    pending_->refused.store(true);
    interrupt_after_refusal_ = true;
  }

  void interrupt_after_refusal() {
    if (!interrupt_after_refusal_) return;
    interrupt_after_refusal_ = false;
    agent::interrupt_signal_unapproved(agent_.interrupt);
  }

  // A background agent's request refused without a human: the run ends with 1, but the main
  // agent's turn is not interrupted, and the wait for the background agent goes on (it learns
  // of the refusal and ends its work on its own).
  void refuse_background() { background_refused_ = true; }

  bool any_refusal() const { return pending_->refused.load() || background_refused_; }

  // ---- events ---------------------------------------------------------------------------------

  template <class E>
  Step on(E&) {
    return std::nullopt;  // no output, no state
  }

  // Events whose only effect is their frame.
  template <class E>
  requires requires(const E& e) { sse_event(e); }
  Step on(E& e) {
    // A plain run writes no frame, so none is made (a tool call's frame holds its whole input).
    if (!options_.sse) return std::nullopt;
    return keep_going(frame(sse_event(e)));
  }

  Step on(ev::TokenDelta& e) {
    // The answer's text is kept for the `done` frame of an --sse run; a plain run keeps only the
    // tail of what it printed (the answer is not held twice while it streams).
    if (options_.sse) {
      answer_text_ += e.text;
    } else {
      answer_printed_ = answer_printed_ || !e.text.empty();
      note_printed(e.text);
    }
    return keep_going(write_text_delta(text_held_.feed(e.text)));
  }

  Step on(ev::ThinkingDelta& e) {
    if (!options_.sse) return std::nullopt;
    thinking_streamed_ = true;
    if (e.redacted) {
      // Sealed by the service: nothing in it reads as a value; what was held goes first.
      if (auto w = write_thinking_delta(thinking_held_.finish(), false); !w) return std::unexpected(w.error());
      return keep_going(frame(sse_event(e)));
    }
    return keep_going(write_thinking_delta(thinking_held_.feed(e.delta), false));
  }

  Step on(ev::ThinkingBlock& e) {
    std::expected<void, HeadlessError> w;
    if (options_.sse) {
      if (e.redacted || !thinking_streamed_) w = frame(sse_event(e));
    } else {
      // Where both outputs reach one file (a terminal), the block starts a line of its own: it
      // came after answer text that had not ended its line.
      std::string text = thinking_block_text(e.content, e.redacted);
      if (one_file_ && stdout_written_ && !stdout_ends_with_newline_) {
        text.insert(0, "\n");
        stdout_ends_with_newline_ = true;
        stdout_tail_ = "\n";
      }
      w = err_->write(text);
    }
    thinking_streamed_ = false;
    return keep_going(w);
  }

  Step on(ev::ToolCallStart& e) {
    interrupt_after_refusal();
    // Only what its line shows of the input is kept while the call runs (a whole file to write,
    // say, is not held a second time here).
    open_calls_.insert_or_assign(e.call.id, OpenCall{e.call.name, tool_input_shown(compact_json(e.call.input))});
    if (!options_.sse) return std::nullopt;
    return keep_going(frame(sse_event(e)));
  }

  Step on(ev::ToolCallResult& e) {
    interrupt_after_refusal();
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    auto it = open_calls_.find(e.result.id);
    if (it == open_calls_.end()) return std::nullopt;
    std::string lines = tool_line_shown(it->second.name, it->second.input_shown, e.result.content);
    if (options_.verbose) lines += verbose_preview(e.result.content);
    open_calls_.erase(it);
    return keep_going(err_->write(lines));
  }

  Step on(ev::ToolGuardResult& e) {
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    const std::string line = guard_line(e.report);
    if (line.empty()) return std::nullopt;
    return keep_going(err_->write(line));
  }

  Step on(ev::Warning& e) {
    if (e.kind == protocol::ev::kSessionLogWriteFailed) session_lost_ = true;
    // The answer's text starts over: the cut part is not the answer a `done` frame reports.
    if (e.kind == protocol::ev::kStreamCutRetry) {
      answer_text_.clear();
      answer_printed_ = false;
    }
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    std::string line = "[warning:" + e.kind + "] " + e.message;
    // What a plain run printed cannot be taken back: the reader of its output is told what stays.
    if (e.kind == protocol::ev::kStreamCutRetry && !options_.sse && stdout_has_text_) {
      line +=
          " What was printed of the cut answer stays on standard output, up to the cut; the answer follows "
          "there in full, as a paragraph of its own.";
    }
    return keep_going(err_->write(line + "\n"));
  }

  Step on(ev::ExportComplete& e) {
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    return keep_going(err_->write("Exported to " + e.path.string() + " (" + std::to_string(e.bytes) + " bytes, " +
                                  std::to_string(e.message_count) + " messages)\n"));
  }

  Step on(ev::CompactProposal& e) {
    auto sent = agent_.commands.send(
        protocol::AgentCommand(protocol::cmd::CompactDecision{protocol::CompactDecision::kAccept}), interrupt_);
    if (!sent) {
      if (auto w = err_->write("[warning:compact] failed to accept compaction proposal\n"); !w) {
        return std::unexpected(w.error());
      }
    }
    return keep_going(frame(sse_event(e)));
  }

  Step on(ev::FinalAnswer& e) {
    last_final_ = LastFinalAnswer{e.text, e.structured};
    return std::nullopt;
  }

  Step on(ev::SubagentStart& e) {
    running_subagents_.insert(e.id);
    return keep_going(frame(sse_event(e)));
  }

  Step on(ev::SubagentDone& e) {
    running_subagents_.erase(e.id);
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    return finish_if_background_done();
  }

  Step on(ev::BgShellStarted& e) {
    running_shells_.insert(e.pid);
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    return keep_going(err_->write(bg_shell_line(e)));
  }

  Step on(ev::BgShellFinished& e) {
    running_shells_.erase(e.pid);
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    if (auto w = err_->write(bg_shell_line(e)); !w) return std::unexpected(w.error());
    return finish_if_background_done();
  }

  Step on(ev::BgWakeQueued&) {
    ++pending_wakes_;
    return std::nullopt;
  }

  Step on(ev::BgWakeTurnStarted&) {
    --pending_wakes_;
    done_deferred_ = false;
    answer_text_.clear();
    answer_printed_ = false;
    printed_.clear();
    last_final_ = LastFinalAnswer{};
    // A wake turn's answer is an answer of its own: a paragraph after what was written.
    new_paragraph_ = stdout_has_text_;
    return std::nullopt;
  }

  Step on(ev::PermissionAsk& e) {
    if (options_.bypass_permissions) {
      (void)e.responder.send(protocol::Decision::allow());
      return std::nullopt;
    }
    const bool background = e.request.agent.has_value();
    if (!options_.sse) {
      auto w = err_->write(protocol::plain_refusal_line(e.request.tool_name,
                                                        protocol::refusal_class_label(e.request.permission_class),
                                                        e.request.agent, e.request.reason, e.request.yolo_refuses));
      background ? refuse_background() : refuse();
      (void)e.responder.send(protocol::Decision::deny());
      return keep_going(w);
    }
    const std::string id = e.request.request_id;
    pending_->session_grants.insert(id, e.request);
    if (auto back = pending_->permissions.insert_unless_closed(id, std::move(e.responder), pending_->input_closed)) {
      background ? refuse_background() : refuse();
      (void)back->send(protocol::Decision::deny());
      return std::nullopt;
    }
    if (auto w = frame(sse_event(e)); !w) {
      if (auto slot = pending_->permissions.take(id)) (void)slot->send(protocol::Decision::deny());
      return std::unexpected(w.error());
    }
    return std::nullopt;
  }

  Step on(ev::UserQuestionAsk& e) {
    const protocol::UserQuestionReply cancelled{true, {}};
    if (!options_.sse) {
      (void)e.responder.send(cancelled);
      return keep_going(err_->write(
          "warning: ask_user not interactive in plain headless mode (use --sse to bridge a UI); replied Cancelled\n"));
    }
    const std::string id = e.request.request_id;
    if (auto back = pending_->questions.insert_unless_closed(id, std::move(e.responder), pending_->input_closed)) {
      (void)back->send(cancelled);
      return std::nullopt;
    }
    if (auto w = frame(sse_event(e)); !w) {
      if (auto slot = pending_->questions.take(id)) (void)slot->send(cancelled);
      return std::unexpected(w.error());
    }
    return std::nullopt;
  }

  // Plan and plan-mode approvals differ only in their texts and tables.
  template <class E>
  Step on_plan_request(E& e, PendingTable<protocol::PlanDecision>& table, std::string_view prefix,
                       std::string_view plain_reply, std::string_view plain_warning, std::string_view failed_reply) {
    if (!options_.sse) {
      (void)e.responder.send(protocol::PlanDecision::reject(std::string(plain_reply)));
      return keep_going(err_->write(plain_warning));
    }
    const std::string id = make_request_id(prefix);
    if (auto back = table.insert_unless_closed(id, std::move(e.responder), pending_->input_closed)) {
      // Nobody is left to answer: the request is shown and approved.
      auto w = frame(sse_event(e, id));
      (void)back->send(protocol::PlanDecision::approve());
      return keep_going(w);
    }
    if (auto w = frame(sse_event(e, id)); !w) {
      if (auto slot = table.take(id)) (void)slot->send(protocol::PlanDecision::reject(std::string(failed_reply)));
      return std::unexpected(w.error());
    }
    return std::nullopt;
  }

  Step on(ev::PlanReady& e) {
    return on_plan_request(
        e, pending_->plans, "plan", "plan approval is only supported in SSE/headless UI mode",
        "warning: plan approval not interactive in plain headless mode (use --sse to bridge a UI); replied Reject\n",
        "failed to deliver plan approval request");
  }

  Step on(ev::PlanModeRequested& e) {
    return on_plan_request(e, pending_->plan_modes, "plan-mode",
                           "plan-mode approval is only supported in SSE/headless UI mode",
                           "warning: plan-mode approval not interactive in plain headless mode (use --sse to bridge a "
                           "UI); replied Reject\n",
                           "failed to deliver plan-mode request to supervising UI");
  }

  Step on(ev::RewindPicker& e) {
    if (!options_.sse) {
      (void)e.responder.send(std::nullopt);
      return keep_going(err_->write("warning: rewind picker not interactive in plain headless mode\n"));
    }
    const std::string id = make_request_id("rw");
    // After the end of input nobody can pick: the picker is cancelled, as the end of input does
    // for the pickers already pending.
    if (auto back = pending_->rewinds.insert_unless_closed(id, std::move(e.responder), pending_->input_closed)) {
      (void)back->send(std::nullopt);
      return std::nullopt;
    }
    if (auto w = frame(sse_event(e, id)); !w) {
      if (auto slot = pending_->rewinds.take(id)) (void)slot->send(std::nullopt);
      return std::unexpected(w.error());
    }
    return std::nullopt;
  }

  Step on(ev::AddDirInputRequested& e) {
    if (options_.sse) return keep_going(frame(sse_event(e)));
    return keep_going(err_->write(
        "warning: /add-dir requires a path argument in headless mode; use `/add-dir <path>` or `/add-dir --list`\n"));
  }

  Step on(ev::Done& e) {
    using K = protocol::StopReason::Kind;
    const bool refused = pending_->refused.load();
    switch (e.reason.kind) {
      case K::kToolUse: {
        answer_text_.clear();
        answer_printed_ = false;
        new_paragraph_ = stdout_has_text_;
        return keep_going(frame(sse_done_reason(e.reason)));
      }
      case K::kEndTurn: {
        if (!refused && background_running()) {
          // The run owns its background agents: it waits for them and for the turn their ends
          // wake, as a host would.
          if (!options_.sse && !stdout_ends_with_newline_ && answer_printed_) {
            if (auto w = write_stdout("\n"); !w) return std::unexpected(w.error());
          }
          done_deferred_ = true;
          return std::nullopt;
        }
        // Plain mode ends its output with a line feed, an empty answer included, before the line
        // on the background commands the end stops: on a terminal the two shared a line.
        if (auto w = end_plain_answer(); !w) return std::unexpected(w.error());
        if (auto w = stop_left_behind_agents(); !w) return std::unexpected(w.error());
        if (auto w = stop_background_commands(true); !w) return std::unexpected(w.error());
        if (options_.sse) {
          if (auto w = write_final_done(); !w) return std::unexpected(w.error());
        }
        if (refused || background_refused_) return 1;
        return 0;
      }
      case K::kCancelled: {
        if (auto w = end_stdout_line(); !w) return std::unexpected(w.error());
        if (auto w = stop_background_commands(true); !w) return std::unexpected(w.error());
        if (auto w = frame(sse_done_reason(e.reason)); !w) return std::unexpected(w.error());
        return refused ? 1 : 130;
      }
      case K::kMaxTokens:
      case K::kOther: {
        if (auto w = end_stdout_line(); !w) return std::unexpected(w.error());
        if (auto w = stop_background_commands(true); !w) return std::unexpected(w.error());
        if (auto w = frame(sse_done_reason(e.reason)); !w) return std::unexpected(w.error());
        // The exit code alone does not say why: one line on standard error does.
        if (auto w = err_->write(stop_reason_line(e.reason)); !w) return std::unexpected(w.error());
        return 1;
      }
    }
    return 1;
  }

  Step on(ev::Error& e) {
    if (auto w = end_stdout_line(); !w) return std::unexpected(w.error());
    if (auto w = stop_background_commands(true); !w) return std::unexpected(w.error());
    if (auto w = frame(sse_event(e)); !w) return std::unexpected(w.error());
    if (auto w = err_->write(e.message + "\n"); !w) return std::unexpected(w.error());
    return 1;
  }

  const HeadlessOptions& options_;
  agent::AgentHandle agent_;
  HeadlessIo io_;
  async::CancelToken interrupt_;
  SharedOutput out_;
  SharedOutput err_;
  // Standard output and standard error reach one file (a terminal): a line on either ends the
  // other's.
  bool one_file_ = false;
  std::optional<std::string> session_id_;
  std::shared_ptr<HeadlessPending> pending_ = std::make_shared<HeadlessPending>();
  std::optional<DecisionReader> reader_;
  std::map<std::string, OpenCall> open_calls_;
  std::set<std::string> running_subagents_;
  std::set<std::string> left_behind_;  // at work when the host closed its input (host_left)
  std::set<std::string> running_shells_;
  std::int64_t pending_wakes_ = 0;
  std::string answer_text_;
  base::KnownSecretStream text_held_;      // see release_held
  base::KnownSecretStream thinking_held_;  // the same for thinking text (--sse only)
  LastFinalAnswer last_final_;
  // Plain mode: the text written to standard output since the start or the last wake turn, its
  // last kPrintedKept bytes at least (a summary streamed before is looked for in it), and whether
  // the answer under way printed any.
  static constexpr std::size_t kPrintedKept = 1 << 20;
  std::string printed_;
  bool answer_printed_ = false;
  bool done_deferred_ = false;
  bool background_refused_ = false;
  bool thinking_streamed_ = false;
  bool stdout_ends_with_newline_ = false;
  // Plain mode: the last two bytes of answer text written, whether any went out, whether any of
  // it was more than blanks, and whether the next text starts a paragraph (it follows a tool step).
  std::string stdout_tail_;
  bool stdout_written_ = false;
  bool stdout_has_text_ = false;
  bool new_paragraph_ = false;
  bool interrupt_after_refusal_ = false;
  bool background_stopped_ = false;
  bool session_lost_ = false;
  bool interrupted_ = false;
  bool ended_ = false;
};

}  // namespace

namespace {

// As long as one event's handlers may take, one after another; a handler without a limit of its
// own gets its kind's default, at most a minute.
std::chrono::milliseconds handlers_limit(const hooks::HookRunner& hooks, std::string_view event) {
  constexpr std::uint64_t kHandlerDefaultMs = 60'000;
  std::chrono::milliseconds sum{0};
  auto groups = hooks.hooks.find(std::string(event));
  if (groups == hooks.hooks.end()) return sum;
  for (const auto& group : groups->second) {
    for (const auto& handler : group.hooks) {
      sum += std::chrono::milliseconds(hook_config::hook_time_limit_ms(handler).value_or(kHandlerDefaultMs));
    }
  }
  return sum;
}

}  // namespace

std::chrono::milliseconds session_end_wait(const hooks::HookRunner* hooks) {
  if (hooks == nullptr) return kAgentEndWait;
  return kAgentEndWait + handlers_limit(*hooks, hooks::hook_event::SessionEnd::kName);
}

std::chrono::milliseconds agent_end_wait(const hooks::HookRunner* hooks) {
  if (hooks == nullptr) return kAgentEndWait;
  // The notifications still running run side by side: the slowest event's, after the one it may
  // wait for. Cut off at the exit, such a hook would be lost.
  std::chrono::milliseconds background{0};
  for (const auto& e : agent::kBackgroundHookEvents) {
    auto limit = handlers_limit(*hooks, e.name);
    if (!e.after.empty()) limit += handlers_limit(*hooks, e.after);
    background = std::max(background, limit);
  }
  return session_end_wait(hooks) + background;
}

std::string stop_reason_line(const protocol::StopReason& reason) {
  if (reason.kind == protocol::StopReason::Kind::kMaxTokens) {
    return "pavix: the answer stopped at the model's output limit (max_tokens) and may be incomplete\n";
  }
  std::string word(base::trim_ws(reason.other));
  for (char& c : word) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (word.empty()) word = "unknown";
  return "pavix: the model stopped before finishing its answer (stop reason: " + word + ")\n";
}

std::optional<std::string> session_id_from_log_path(const std::optional<fs::path>& log_path) {
  if (!log_path) return std::nullopt;
  std::string stem = log_path->stem().string();
  if (stem.empty() || stem == "disabled-session") return std::nullopt;
  return stem;
}

std::map<std::string, protocol::PermissionClass> tool_classes_from(const std::vector<tools::ToolHandle>& tools) {
  std::map<std::string, protocol::PermissionClass> out;
  for (const auto& t : tools) {
    if (t) out.insert_or_assign(t->name(), t->permission_class());
  }
  return out;
}

std::expected<protocol::cmd::Prompt, std::vector<std::string>> build_prompt_command(std::string_view prompt_text,
                                                                                    const http::Client& client,
                                                                                    const async::CancelToken& cancel) {
  agent::startup_mark("headless_runtime_ready");
  prompt::ParsedPrompt parsed = prompt::parse_prompt_attachments(prompt_text);
  std::vector<std::string> failures;
  protocol::cmd::Prompt command;
  for (const auto& source : parsed.attachments) {
    auto image = prompt::load_prompt_attachments(source, client, cancel);
    if (!image) {
      failures.push_back(image.error().to_string());
      continue;
    }
    protocol::PromptImage img;
    img.media_type = image->media_type;
    img.data = std::move(image->data);
    img.width = image->width;
    img.height = image->height;
    img.display_name = image->display_name;
    if (const auto* path = std::get_if<prompt::AttachmentPath>(&source)) img.source_path = fs::path(path->path);
    command.attachments.push_back(std::move(img));
  }
  for (auto& e : parsed.errors) failures.push_back(std::move(e));
  if (!failures.empty()) return std::unexpected(std::move(failures));
  command.text = std::string(base::trim_ws(parsed.text));
  agent::startup_mark("message_input_built");
  return command;
}

bool retire_stale_todos(tools::TodoStore& todos, session::SharedSessionWriter& writer, std::uint64_t now_ms) {
  std::lock_guard lock(todos.mu);
  const auto& items = todos.store.items;
  if (items.empty()) return false;
  for (const auto& item : items) {
    if (item.status == protocol::TodoStatus::kInProgress) return false;
  }
  session::todo_store_clear(todos.store);
  if (auto appended = writer.append(session::SessionRecord(session::rec::TodoListReset{now_ms, std::nullopt}));
      !appended) {
    TEVRA_WARN(log::targets::kCliHeadless, "failed to persist TodoListReset for stale-todo retirement",
               log::field("error", appended.error().to_string()));
  }
  return true;
}

int write_attachment_failures(int err_fd, const std::vector<std::string>& failures) {
  Output err(err_fd);
  for (const auto& f : failures) (void)err.write(f + "\n");
  return 1;
}

HeadlessResult run_headless(const HeadlessOptions& options, agent::AgentHandle agent, protocol::cmd::Prompt prompt,
                            HeadlessIo io) {
  // Also ignores SIGPIPE: a host that closes our output gets an I/O error, not a killed process.
  (void)platform::install_signal_handlers();
  std::optional<SignalWatcher> watcher;
  async::CancelToken interrupt;
  if (io.interrupt) {
    interrupt = *io.interrupt;
  } else {
    watcher.emplace();
    interrupt = watcher->token();
  }
  Run run(options, std::move(agent), io, interrupt);
  return run.run(std::move(prompt));
}

}  // namespace tevra::cli::headless
