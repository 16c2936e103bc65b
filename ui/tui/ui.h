// The full-screen UI's entry and main loop. `tui_entry` decides between full screen and an
// inline viewport, puts the terminal into the modes the UI needs (and back on every way out),
// picks the theme and runs `TuiLoop`: the one task that owns `TuiApp` and the terminal, waits at
// once on the agent's events, the background-monitor channel, the terminal and its timers, and
// sends commands and steer texts to the agent without ever blocking on a full channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "core/protocol/events.h"
#include "core/agent/spawner.h"
#include "core/async/blocking_pool.h"
#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/provider/message.h"
#include "ui/term/event_stream.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/composer_attachments.h"
#include "ui/tui/app/event_pump.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/modals/loop_control.h"
#include "ui/tui/render/color_support.h"
#include "ui/tui/render/frame_draw.h"
#include "ui/tui/render/theme.h"
#include "ui/tui/render/viewport.h"

namespace tevra::tui {

inline constexpr std::uint16_t kInlineViewportRows = 16;
inline constexpr std::uint16_t kInlineAddDirRows = 24;
// Rows of the inline viewport beside the bottom pane: the gap, status, todo and margin rows.
inline constexpr std::uint16_t kInlineChromeRows = 4;
inline constexpr std::uint16_t kMinimumRows = 15;
inline constexpr std::chrono::milliseconds kFrameCap{33};
// The composer's attachment references are read again once typing has rested this long (and
// before a send): reading a long text at every key would make each key cost its length.
inline constexpr std::chrono::milliseconds kAttachmentsRest{100};
inline constexpr std::chrono::milliseconds kWakeInterval{100};
inline constexpr std::chrono::milliseconds kResizeSettle{250};
inline constexpr std::chrono::milliseconds kRedrawRetry{150};
inline constexpr std::chrono::milliseconds kShutdownDrain{500};
inline constexpr std::chrono::milliseconds kShutdownJoin{500};
inline constexpr std::size_t kMonitorCapacity = 32;

struct ViewportState {
  bool fullscreen = true;
  std::uint16_t height = 0;  // inline: rows in use
};

// One frame: the streaming text that no longer fits the live area is committed first, then the
// frame is drawn inside a synchronized update, copied into `last_frame`, and the mouse selection
// highlighted.
std::expected<DrawOutcome, term::TermError> tui_draw(term::Terminal& terminal, app::TuiApp& app, bool fullscreen,
                                                     std::uint16_t viewport_height, bool& pending_redraw);

// Installs the builders of the question form, plan boxes and permission options into the app.
void install_app_seams(app::TuiApp& app);

struct TuiLoopOptions {
  const async::Clock* clock = &async::real_clock();
  // Seeds the fair rotation of the sources; 0 takes a random seed.
  std::uint64_t seed = 0;
  // A fresh back end for rebuilding the inline viewport; none disables rebuilding.
  BackendFactory make_backend;
  app::KeyHooks key_hooks;
  LoopHooks hooks;
  // Cancelling it ends a wait early (tests).
  async::CancelToken wake;
  // Installs the app's seams; none installs `install_app_seams`.
  std::function<void(app::TuiApp&)> install_seams;
  // Loads the prompt's attachments; none reads files and fetches URLs with the shared client.
  app::AttachmentLoader attachment_loader;
  // How long the agent may take to end once told to, by its SessionEnd hooks' time limits: the
  // UI waits that long (showing that it waits) before it leaves a task that is still ending.
  std::chrono::milliseconds session_end_wait{0};
};

// How the loop ended: normally (the user left, the agent went away, the input ended) or by a
// termination signal the entry re-raises once the terminal is restored.
struct LoopExit {
  int signal = 0;
};

class TuiLoop final : public app::KeyActions, public LoopControl {
 public:
  TuiLoop(app::TuiContext context, agent::AgentHandle handle, std::unique_ptr<term::Terminal>& terminal,
          term::EventStream& events, ViewportState viewport, Theme theme, TuiLoopOptions options = {});
  ~TuiLoop() override;
  TuiLoop(const TuiLoop&) = delete;
  TuiLoop& operator=(const TuiLoop&) = delete;

  // The start-up steps: history, welcome, resumed conversation.
  void start();
  // One loop head, one wait and its handling. False once the loop has finished.
  bool pass();
  // start() and passes until the loop ends.
  std::expected<LoopExit, term::TermError> run();
  bool finished() const { return finished_; }
  const std::optional<term::TermError>& error() const { return error_; }

  // The prompt history is read off the loop's thread; true once it is in.
  bool history_loaded() const { return history_requested_ && !history_load_.has_value(); }
  // For tests and benchmarks: the loop head alone (viewport height, outbox, a due frame, the
  // wake-up), without waiting; and the earliest armed timer.
  void head_only();
  std::optional<app::Instant> next_deadline() const;
  const app::StreamBatch& stream_batch() const { return batch_; }
  std::size_t outbox_size() const { return outbox_.size(); }
  const ViewportState& viewport() const { return viewport_; }
  // Applies one agent event through the routing of the loop.
  void route_agent_event(protocol::AgentEvent event);

  // KeyActions and LoopControl.
  app::TuiApp& app() override { return app_; }
  term::Terminal& terminal() override { return *terminal_; }
  term::EventStream& event_stream() override { return events_; }
  bool fullscreen() const override { return viewport_.fullscreen; }
  void send(protocol::AgentCommand command) override;
  void interrupt() override;
  void draw_now() override;
  void shutdown() override { shutdown_requested_ = true; }
  void reprint_transcript() override;
  std::optional<term::Event> take_queued_event() override { return events_.try_next(); }
  void put_back_event(term::Event event) override { events_.put_back(std::move(event)); }
  const app::KeyHooks& hooks() const override { return options_.key_hooks; }
  std::optional<app::KeyArrival> key_arrival() const override;
  void before_picker() override;
  std::expected<void, term::TermError> after_picker() override;
  std::vector<provider::Message>& resumed_messages() override { return resumed_messages_; }
  protocol::EventSender monitor_sender() override { return monitor_tx_; }
  void discard_turn_events(std::function<void()> at_end) override {
    discarding_turn_events_ = true;
    at_turn_end_ = std::move(at_end);
  }
  void flush_pending_scrollback() override { (void)flush_batch(); }
  const agent::AgentHandle& agent() const override { return handle_; }

 private:
  using Instant = app::Instant;

  Instant now() const { return clock_->now(); }
  void fail(term::TermError error);
  void head();
  void draw_if_due();
  void refresh_stale_attachments();
  void do_draw();
  void schedule_wakeup();
  void wait_and_handle();
  bool timer_ready(int index, Instant now) const;
  void handle_timer(int index);
  void handle_agent_source();
  void handle_monitor_source();
  void handle_terminal_source();
  void handle_terminal_event(term::Event event);
  bool hold_for_attachments(const term::Event& event);
  void finish_attachments();
  void handle_signal(int signo);
  void handle_resize_settled();
  void follow_up();
  void recall_prompt(app::PendingPrompt prompt);
  void clear_for_cleared();
  void refill_after_rebuild();
  void rebuild_viewport(std::uint16_t height);
  void reread_resumed_messages();
  void refresh_git_info_later();
  void flush_outbox();
  void send_steers();
  bool steers_waiting() const;
  void run_shutdown();
  // After the usual wait: the agent still runs its SessionEnd hooks, so the UI says so and waits
  // for it within `session_end_wait` (Ctrl+C stops waiting).
  void wait_for_session_end();
  void suspend_for_stop();
  void resume_after_stop();
  void reassert_after_continue();
  void repaint_after_stop();
  bool flush_batch();

  app::TuiApp app_;
  agent::AgentHandle handle_;
  std::unique_ptr<term::Terminal>& terminal_;
  term::EventStream& events_;
  ViewportState viewport_;
  std::uint16_t wanted_rows_ = kInlineViewportRows;
  TuiLoopOptions options_;
  const async::Clock* clock_;
  std::mt19937_64 rng_;

  protocol::EventSender monitor_tx_;
  protocol::EventReceiver monitor_rx_;
  std::vector<provider::Message> resumed_messages_;
  async::BlockingPool pool_{1, "tui-reread"};
  std::optional<async::JobHandle<std::vector<provider::Message>>> reread_;
  std::optional<async::JobHandle<std::vector<session::HistoryEntry>>> history_load_;
  bool history_requested_ = false;
  std::uint64_t history_upto_ = 0;  // the history file's size when the loop started
  bool reread_again_ = false;
  // git run again for the footer once a turn is over; asked again while one runs, it runs once more.
  std::optional<async::JobHandle<bool>> git_refresh_;
  bool git_refresh_again_ = false;

  std::deque<protocol::AgentCommand> outbox_;
  // The prompt's attachment loads, and the keys held behind an Enter that waits for them.
  app::AttachmentRefresh attachments_;
  bool attachments_stale_ = false;  // the composer changed since its references were read
  Instant attachments_changed_at_{};
  std::deque<term::Event> held_;
  app::StreamBatch batch_;

  bool dirty_ = true;
  bool force_repaint_ = false;
  bool input_arrived_ = false;
  bool discarding_turn_events_ = false;
  std::function<void()> at_turn_end_;
  std::optional<Instant> redraw_retry_at_;
  std::optional<Instant> wakeup_at_;
  std::optional<Instant> resize_settle_at_;
  std::optional<Instant> last_draw_at_;

  bool started_ = false;
  bool shutdown_requested_ = false;
  bool finished_ = false;
  int exit_signal_ = 0;
  std::optional<term::TermError> error_;
  std::optional<term::SuspendedModes> stopped_modes_;
  bool stopped_alt_screen_ = false;
  bool skip_next_continue_ = false;
};

struct TuiEntryOptions {
  int in_fd = 0;
  int out_fd = 1;
  EnvLookup env;  // none reads the process environment
  TuiLoopOptions loop;
};

// Runs the whole UI over the terminal on `in_fd`/`out_fd` until the user leaves: success, or the
// console error, or "terminal too small". A termination signal (SIGTERM, SIGHUP) is raised again
// with its default action once the terminal is restored.
std::expected<void, term::TermError> tui_entry(app::TuiContext context, agent::AgentHandle handle,
                                               TuiEntryOptions options = {});

}  // namespace tevra::tui
