#include "ui/tui/ui.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/async/wait.h"
#include "core/http/http_client.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/platform/process.h"
#include "core/platform/signals.h"
#include "core/session/replay.h"
#include "ui/term/cluster_probe.h"
#include "ui/term/sequences.h"
#include "ui/term/tty.h"
#include "ui/tui/app/decision_guard.h"
#include "ui/tui/modals/start_box_input.h"
#include "ui/tui/app/effort_box.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/prompt_history.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/app/tool_tracking.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/app/question_box.h"
#include "ui/tui/app/add_dir_box.h"
#include "ui/tui/app/btw_box.h"
#include "ui/tui/blocks/completion_popup.h"
#include "ui/tui/modals/handoffs.h"
#include "ui/tui/app/help_box.h"
#include "ui/tui/modals/picker_hooks.h"
#include "ui/tui/app/memory_box.h"
#include "ui/tui/app/decision_frame.h"
#include "ui/tui/app/rewind_box.h"
#include "ui/tui/render/scrollback.h"
#include "ui/tui/blocks/small_views.h"
#include "ui/tui/blocks/status_row.h"
#include "ui/tui/blocks/subagent_panel.h"
#include "ui/tui/blocks/todo_panel.h"
#include "ui/tui/view.h"
#include "ui/tui/render/welcome.h"

namespace tevra::tui {

namespace {

using app::TuiApp;
namespace ev = protocol::ev;
namespace cmd = protocol::cmd;

constexpr term::Color kSelectionLight = term::Color::rgb(216, 224, 234);
constexpr term::Color kSelectionDark = term::Color::rgb(58, 64, 76);

std::uint16_t terminal_width(term::Terminal& t) {
  auto size = t.backend().size();
  return size && size->columns > 0 ? size->columns : 80;
}

void highlight_selection(term::Buffer& buf, const app::Selection& sel, bool light) {
  if (sel.state == app::Selection::State::kNone) return;
  term::Position a = sel.a, b = sel.b;
  if (b.y < a.y || (b.y == a.y && b.x < a.x)) std::swap(a, b);
  const term::Rect area = buf.area();
  if (area.empty()) return;
  const std::uint16_t last_col = static_cast<std::uint16_t>(area.right() - 1);
  for (std::uint32_t y = a.y; y <= b.y; ++y) {
    if (y < area.y || y >= area.bottom()) continue;
    const std::uint16_t from = y == a.y ? std::max(a.x, area.x) : area.x;
    const std::uint16_t to = y == b.y ? std::min(b.x, last_col) : last_col;
    for (std::uint32_t x = from; x <= to; ++x)
      buf.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).bg = light ? kSelectionLight
                                                                                      : kSelectionDark;
  }
}

bool is_picker_kind(const protocol::AgentEvent& e) {
  return std::holds_alternative<ev::SpacePickerRequest>(e) || std::holds_alternative<ev::SpaceSwitched>(e) ||
         std::holds_alternative<ev::SpaceSwitchApplied>(e) || std::holds_alternative<ev::ResumePickerRequest>(e) ||
         std::holds_alternative<ev::PermissionsPickerRequest>(e) || std::holds_alternative<ev::McpPickerRequest>(e) ||
         std::holds_alternative<ev::BranchSessionReady>(e) || std::holds_alternative<ev::SessionSwapped>(e);
}

std::string session_name(const std::filesystem::path& path) { return path.stem().string(); }

}  // namespace

std::expected<DrawOutcome, term::TermError> tui_draw(term::Terminal& terminal, TuiApp& app, bool fullscreen,
                                                     std::uint16_t viewport_height, bool& pending_redraw) {
  if (auto size = terminal.backend().size()) {
    const std::uint16_t h = fullscreen ? size->rows : viewport_height;
    // Text is committed at the width of the region it is drawn in, as the live text is wrapped.
    const term::Rect area = inset_area(term::Rect{0, 0, size->columns, h}, fullscreen);
    app.width = std::max<std::uint16_t>(area.width, 1);
    const BottomPaneLayout layout = compute_bottom_pane_layout(area, app, fullscreen);
    if (layout.transcript.height > 0) app::commit_stream_overflow(app, area.width, layout.transcript.height, terminal);
  }
  return draw_synchronized(
      terminal,
      [&](term::Frame& frame) {
        app.width = std::max<std::uint16_t>(inset_area(frame.area(), fullscreen).width, 1);
        render_frame(frame, app, fullscreen);
        app.last_frame = frame.buffer();
        highlight_selection(frame.buffer(), app.selection, app.light_theme);
      },
      pending_redraw);
}

void install_app_seams(TuiApp& app) {
  app.seams.git_info = request_git_info;
  app.seams.git_info_refresh = refresh_git_info;
  app.seams.popup_rows = popup_rows;
  app.seams.render_context_block = render_context_block;
  app.seams.render_user_prompt_cell = render_user_prompt_cell;
  app.seams.status_details = render_status_details;
  app.seams.status_queue_notes = status_queue_suffix;
  app.seams.render_welcome = [](const app::TuiContext& context, bool light, std::uint16_t width) {
    WelcomeInfo info;
    info.space_key = context.space_key;
    info.further_text = context.model;
    info.working_dir = context.working_dir.string();
    info.space_display_name = context.project_display_name;
    // The space key is the space's id: with it the space's name links to the space's page.
    if (const std::string_view key = base::trim_ws(context.space_key); !key.empty() && !key.starts_with('['))
      info.space_id = std::string(key);
    info.endpoint_url = context.base_url;
    return render_welcome(info, request_git_info(info.working_dir), light, width);
  };
}

// ---- TuiLoop ----------------------------------------------------------------------------------

TuiLoop::TuiLoop(app::TuiContext context, agent::AgentHandle handle, std::unique_ptr<term::Terminal>& terminal,
                 term::EventStream& events, ViewportState viewport, Theme theme, TuiLoopOptions options)
    : app_(*options.clock),
      handle_(std::move(handle)),
      terminal_(terminal),
      events_(events),
      viewport_(viewport),
      options_(std::move(options)),
      clock_(options_.clock),
      rng_(options_.seed != 0 ? options_.seed : std::random_device{}()),
      attachments_(options_.attachment_loader ? options_.attachment_loader
                                              : app::attachment_loader(http::shared_http_client())) {
  app_.context = std::move(context);
  app_.light_theme = theme == Theme::kLight;
  auto channel = async::Channel<protocol::AgentEvent>(kMonitorCapacity);
  monitor_tx_ = std::move(channel.sender);
  monitor_rx_ = std::move(channel.receiver);
}

// Work still on the pool (a long history read) is given up, not waited for.
TuiLoop::~TuiLoop() {
  pool_.shutdown_now();
  if (terminal_) app::drop_held_prints(*terminal_);
}

void TuiLoop::fail(term::TermError error) {
  error_ = std::move(error);
  finished_ = true;
  handle_.cancel.cancel();
}

void TuiLoop::start() {
  if (started_) return;
  started_ = true;
  if (options_.install_seams) {
    options_.install_seams(app_);
  } else {
    install_app_seams(app_);
  }
  if (!app_.seams.refresh_attachments) {
    // The references are read again once typing rests, and before a send.
    app_.seams.refresh_attachments = [this](app::TuiApp&) {
      attachments_stale_ = true;
      attachments_changed_at_ = now();
    };
  }
  if (!app_.seams.recall_steers) {
    app_.seams.recall_steers = [this] {
      std::vector<std::string> texts;
      for (protocol::SteerMessage& steer : handle_.steers.recall()) texts.push_back(std::move(steer.text));
      return texts;
    };
  }
  app_.accept_edits = app_.context.accept_edits;
  app_.plan_mode = app_.context.plan_mode;
  app_.yolo = app_.context.yolo;
  if (!app_.context.session_log_path.empty()) {
    if (auto messages = session::session_load_messages(app_.context.session_log_path))
      resumed_messages_ = std::move(*messages);
  }
  // A large shared history must not hold up the first frame: it is read on the pool once that
  // frame is out, and merged behind whatever is submitted meanwhile.
  app::locate_prompt_history(app_);
  // The read after the first frame takes only what the file holds now: a prompt submitted before
  // it is appended to the file and to the list at once, and must not come back from the read.
  if (app_.history_file) {
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(*app_.history_file, size_error);
    history_upto_ = size_error ? 0 : static_cast<std::uint64_t>(size);
  }
  app::clear_composer(app_);
  // The Enter or Esc that answered a box shown before the UI, held down, is no act here either.
  if (auto answer = take_start_box_answer(); answer && clock_ == &async::real_clock())
    app::note_box_answered(app_, answer->first, answer->second);
  // What was typed into a box shown before the UI (the folder trust, unreadable files) is the
  // start of a message: the composer takes it, edits and all.
  for (term::Event& typed : take_typed_ahead()) {
    if (const auto* key = std::get_if<term::KeyEvent>(&typed)) {
      app::keep_for_composer(app_, *this, *key);
    } else if (const auto* paste = std::get_if<term::PasteEvent>(&typed)) {
      app::paste_into_composer(app_, paste->text);
    }
  }
  // Text is laid out at the width of the region it is drawn in, which full screen insets.
  const std::uint16_t width = terminal_width(*terminal_);
  app_.width = std::max<std::uint16_t>(inset_area(term::Rect{0, 0, width, 1}, viewport_.fullscreen).width, 1);
  app_.cells.emplace_back(app::cell::Welcome{});
  if (!viewport_.fullscreen) {
    auto lines = app::build_transcript_lines(app_, width);
    if (!lines.empty()) app::insert_lines(*terminal_, lines);
  }
  if (!resumed_messages_.empty()) {
    app::push_notice_layout(
        app_,
        app::resumed_session_layout(session_name(app_.context.session_log_path), resumed_messages_, app_.light_theme),
        *terminal_);
  }
  dirty_ = true;
}

bool TuiLoop::pass() {
  if (finished_) return false;
  if (!started_) start();
  head();
  if (!finished_ && !shutdown_requested_) wait_and_handle();
  if (!finished_ && shutdown_requested_) run_shutdown();
  return !finished_;
}

void TuiLoop::head_only() {
  if (finished_) return;
  if (!started_) start();
  head();
  if (!finished_ && shutdown_requested_) run_shutdown();
}

std::expected<LoopExit, term::TermError> TuiLoop::run() {
  start();
  while (pass()) {
  }
  if (error_) return std::unexpected(*error_);
  return LoopExit{exit_signal_};
}

// ---- the loop head ----

void TuiLoop::head() {
  if (attachments_.pending() ? attachments_.done()->ready() : !held_.empty()) finish_attachments();
  if (history_load_ && history_load_->ready()) {
    if (auto loaded = history_load_->wait()) app::merge_loaded_history(app_, std::move(*loaded));
    history_load_.reset();
  }
  if (git_refresh_ && git_refresh_->ready()) {
    (void)git_refresh_->wait();
    git_refresh_.reset();
    // The footer's counts are new: drawn without waiting for a key.
    dirty_ = true;
    if (git_refresh_again_) {
      git_refresh_again_ = false;
      refresh_git_info_later();
    }
  }
  if (reread_ && reread_->ready()) {
    if (auto r = reread_->wait()) resumed_messages_ = std::move(*r);
    reread_.reset();
    if (reread_again_) {
      reread_again_ = false;
      reread_resumed_messages();
    }
  }
  if (!viewport_.fullscreen && options_.make_backend) {
    // The add-dir input, and a permission box too tall for the usual viewport, get a taller one:
    // a box squeezed into a few rows would show little of what it asks about.
    const bool tall_box = app_.permission_modal && !permission_block_fits(*app_.permission_modal, app_.width,
                                                                          kInlineViewportRows - kInlineChromeRows);
    const std::uint16_t wanted = app_.add_dir_input || tall_box ? kInlineAddDirRows : kInlineViewportRows;
    if (wanted != wanted_rows_) {
      wanted_rows_ = wanted;
      rebuild_viewport(wanted);
      if (finished_) return;
      // What waited behind a held group waits on the new terminal; nothing printed is printed again.
      app::hold_again(app_, *terminal_, app_.width, app::split_at_held_group(app_, app_.width));
    }
  }
  if (attachments_stale_ && now() - attachments_changed_at_ >= kAttachmentsRest && !events_.has_queued()) {
    refresh_stale_attachments();
    dirty_ = true;
  }
  // A key held by a box's guard with nothing after it goes to the box; one with an event behind
  // it waits for that event, which tells whether typing (or the key's own repeat) went on.
  if (const auto due = app::held_key_due(app_); due && now() >= *due && !events_.has_queued()) {
    app::settle_held_key(app_, *this, nullptr, false);
    dirty_ = true;
  }
  flush_outbox();
  if (shutdown_requested_) return;
  draw_if_due();
  if (finished_) return;
  schedule_wakeup();
}

void TuiLoop::draw_if_due() {
  if (!dirty_ || resize_settle_at_) return;
  // Input draws at once, unless more of it is already read: a burst of keys (a long line typed
  // by a multiplexer, a terminal without bracketed paste) is drawn once per frame, not per key.
  const bool capped = last_draw_at_ && now() - *last_draw_at_ < kFrameCap;
  if (capped && (!input_arrived_ || events_.has_queued())) return;
  do_draw();
}

void TuiLoop::refresh_stale_attachments() {
  if (!attachments_stale_) return;
  attachments_stale_ = false;
  attachments_.resolve(app_, app_.composer.text());
}

void TuiLoop::do_draw() {
  // A call whose turn waits for a box reads as waiting, not running, while the box is open.
  app::sync_awaiting_decision(app_);
  auto r = tui_draw(*terminal_, app_, viewport_.fullscreen, viewport_.height, force_repaint_);
  if (!r) return fail(r.error());
  if (*r == DrawOutcome::kDeferred) {
    redraw_retry_at_ = now() + kRedrawRetry;
    return;
  }
  dirty_ = false;
  input_arrived_ = false;
  last_draw_at_ = now();
  app::note_decision_boxes_shown(app_, *last_draw_at_);
  if (!history_requested_) {
    history_requested_ = true;
    if (app_.history_file && history_upto_ > 0) {
      history_load_ = pool_.submit([file = *app_.history_file, project = app_.history_project,
                                    upto = history_upto_](const async::CancelToken& cancel) {
        return app::read_prompt_history(file, project, app::kHistoryLimit, &cancel, upto);
      });
    }
  }
}

void TuiLoop::draw_now() { do_draw(); }

void TuiLoop::schedule_wakeup() {
  const Instant t = now();
  std::optional<async::Clock::Duration> best;
  auto consider = [&](async::Clock::Duration d) {
    if (d < async::Clock::Duration::zero()) d = async::Clock::Duration::zero();
    if (!best || d < *best) best = d;
  };
  if (app_.busy || app_.compaction.kind == app::CompactionState::Kind::kRunning || !app_.subagents.empty() ||
      !outbox_.empty() || steers_waiting()) {
    consider(kWakeInterval);
  }
  if (app_.last_ctrl_c_at) consider(*app_.last_ctrl_c_at + app::kDoubleCtrlCWindow - t);
  if (app_.last_esc_at) consider(*app_.last_esc_at + app::kDoubleEscWindow - t);
  if (!app_.busy && app_.background_running > 0) consider(kWakeInterval);
  if (!best) return;
  const Instant at = t + *best;
  if (!wakeup_at_ || at < *wakeup_at_) wakeup_at_ = at;
}

std::optional<app::Instant> TuiLoop::next_deadline() const {
  std::optional<Instant> best;
  auto take = [&](const std::optional<Instant>& d) {
    if (d && (!best || *d < *best)) best = d;
  };
  if (dirty_ && !input_arrived_ && !resize_settle_at_ && last_draw_at_) take(*last_draw_at_ + kFrameCap);
  take(wakeup_at_);
  take(redraw_retry_at_);
  take(batch_.deadline);
  take(resize_settle_at_);
  take(app::held_key_due(app_));
  if (attachments_stale_) take(attachments_changed_at_ + kAttachmentsRest);
  return best;
}

// ---- the wait ----

bool TuiLoop::timer_ready(int index, Instant t) const {
  switch (index) {
    case 0: return dirty_ && !input_arrived_ && !resize_settle_at_ && last_draw_at_ && t >= *last_draw_at_ + kFrameCap;
    case 1: return (wakeup_at_ && t >= *wakeup_at_) || (redraw_retry_at_ && t >= *redraw_retry_at_);
    case 2: return app::stream_batch_due(batch_, t);
    case 3: return resize_settle_at_ && t >= *resize_settle_at_;
    default: return false;
  }
}

void TuiLoop::wait_and_handle() {
  const int start = static_cast<int>(rng_() % 7);
  const async::Waitable* extra = options_.hooks.extra_source ? options_.hooks.extra_source(*this) : nullptr;
  auto ready = [&](int i, Instant t) {
    switch (i) {
      case 4: return handle_.events.ready();
      case 5: return monitor_rx_.ready();
      case 6: return events_.ready();
      default: return timer_ready(i, t);
    }
  };
  auto pick = [&](Instant t) -> int {
    for (int k = 0; k < 7; ++k) {
      const int i = (start + k) % 7;
      if (ready(i, t)) return i;
    }
    return -1;
  };
  int chosen = pick(now());
  if (chosen < 0 && extra && extra->ready()) {
    if (options_.hooks.on_extra_ready) options_.hooks.on_extra_ready(*this);
    return;
  }
  if (chosen < 0) {
    std::vector<const async::Waitable*> sources = {&handle_.events, &monitor_rx_, &events_};
    if (extra) sources.push_back(extra);
    // Work on the pool wakes the loop, whose head then takes its result.
    if (history_load_) sources.push_back(&*history_load_);
    if (reread_) sources.push_back(&*reread_);
    if (git_refresh_) sources.push_back(&*git_refresh_);
    if (const async::Waitable* loads = attachments_.done()) sources.push_back(loads);
    const std::optional<Instant> at = next_deadline();
    std::optional<async::Deadline> deadline;
    if (at) deadline.emplace(*clock_, *at);
    (void)async::select(std::span<const async::Waitable* const>(sources), deadline ? &*deadline : nullptr,
                        &options_.wake);
    chosen = pick(now());
    if (chosen < 0) {
      if (extra && extra->ready() && options_.hooks.on_extra_ready) options_.hooks.on_extra_ready(*this);
      return;
    }
  }
  switch (chosen) {
    case 4: handle_agent_source(); break;
    case 5: handle_monitor_source(); break;
    case 6: handle_terminal_source(); break;
    default: handle_timer(chosen); break;
  }
}

void TuiLoop::handle_timer(int index) {
  const Instant t = now();
  switch (index) {
    case 0: break;  // the frame cap: the head draws
    case 1:
      if (redraw_retry_at_ && t >= *redraw_retry_at_) redraw_retry_at_.reset();
      if (wakeup_at_ && t >= *wakeup_at_) {
        refresh_background_status(app_);
        const bool animating = app_.busy || app_.compaction.kind != app::CompactionState::Kind::kIdle ||
                               app_.effort_picker || !app_.steer_queue.empty() || app_.background_running > 0 ||
                               !app_.subagents.empty();
        if (animating) ++app_.tick;
        wakeup_at_.reset();
        if (app_.last_ctrl_c_at && t - *app_.last_ctrl_c_at >= app::kDoubleCtrlCWindow) app_.last_ctrl_c_at.reset();
        if (app_.last_esc_at && t - *app_.last_esc_at >= app::kDoubleEscWindow) app_.last_esc_at.reset();
      }
      dirty_ = true;
      break;
    case 2:
      if (flush_batch()) dirty_ = true;
      break;
    case 3: handle_resize_settled(); break;
    default: break;
  }
}

bool TuiLoop::flush_batch() { return app::flush_stream_commit(app_, *terminal_, batch_); }

// ---- agent events ----

void TuiLoop::handle_agent_source() {
  auto e = handle_.events.try_recv();
  if (!e) {
    if (e.error() == async::AsyncError::kClosed) {
      flush_batch();
      shutdown_requested_ = true;
    }
    return;
  }
  route_agent_event(std::move(*e));
}

void TuiLoop::route_agent_event(protocol::AgentEvent event) {
  // A background agent's question is not part of the discarded turn: it still reaches the user.
  const auto* ask = std::get_if<ev::PermissionAsk>(&event);
  if (discarding_turn_events_ && !(ask != nullptr && ask->request.agent)) {
    // What became of the turn's calls is still shown: a call that finished says so, and one the
    // interrupt stopped says where its work went.
    if (std::holds_alternative<ev::ToolCallResult>(event) || std::holds_alternative<ev::ToolCallEnded>(event) ||
        std::holds_alternative<ev::ToolPartialOutput>(event)) {
      app::pump_event_with_flush(app_, *terminal_, batch_, std::move(event));
      dirty_ = true;
      return;
    }
    const auto* done = std::get_if<ev::Done>(&event);
    if ((done != nullptr && done->reason.kind != protocol::StopReason::Kind::kToolUse) ||
        std::holds_alternative<ev::Error>(event)) {
      discarding_turn_events_ = false;
      app::close_turn_boxes(app_, *terminal_);
      if (auto at_end = std::move(at_turn_end_)) {
        at_turn_end_ = nullptr;
        at_end();
      }
      dirty_ = true;
      if (!finished_ && !shutdown_requested_) follow_up();
    }
    return;
  }
  if (auto* cleared = std::get_if<ev::Cleared>(&event)) {
    app_.context.session_log_path = cleared->new_session_path;
    clear_for_cleared();
    return;
  }
  if (is_picker_kind(event) && options_.hooks.picker_event && options_.hooks.picker_event(*this, event)) {
    dirty_ = true;
    return;
  }
  if (auto* todo = std::get_if<ev::TodoListChanged>(&event)) {
    flush_batch();
    app_.todo.items = todo->items;
    if (todo->items.empty()) {
      app_.todo.counts = {};
      app_.todo.change_text.reset();
    } else {
      app_.todo.counts = todo->counts;
      app_.todo.change_text = todo->summary;
    }
    if (todo->items.empty() || todo->kind == protocol::TodoChangeKind::kAdded) app_.todo_hidden = false;
    dirty_ = true;
    return;
  }
  if (auto* v = std::get_if<ev::VisionFallbackStart>(&event)) {
    // The status line names it while the image is described.
    app_.vision_fallback = app::VisionFallback{v->count, v->label};
    dirty_ = true;
    return;
  }
  if (std::holds_alternative<ev::VisionFallbackEnd>(event)) {
    app_.vision_fallback.reset();
    dirty_ = true;
    return;
  }
  if (std::holds_alternative<ev::HelpRequested>(event)) return;
  if (std::holds_alternative<ev::PlanReady>(event) || std::holds_alternative<ev::PlanModeRequested>(event) ||
      std::holds_alternative<ev::UserQuestionAsk>(event) || std::holds_alternative<ev::RewindPicker>(event)) {
    app::pump_event_with_flush(app_, *terminal_, batch_, std::move(event));
    dirty_ = true;
    return;
  }
  if (auto* delta = std::get_if<ev::TokenDelta>(&event)) {
    if (delta->text.empty()) return;
    app::batch_token_delta(app_, *terminal_, batch_, std::move(*delta));
    // The live text shows at the next frame; the frame cap keeps the rate down.
    dirty_ = true;
    return;
  }
  if (auto* done = std::get_if<ev::Done>(&event)) {
    using K = protocol::StopReason::Kind;
    const K kind = done->reason.kind;
    if (kind == K::kToolUse) {
      app::pump_event_with_flush(app_, *terminal_, batch_, std::move(event));
      dirty_ = true;
      send_steers();
      return;
    }
    if (kind != K::kCancelled) reread_resumed_messages();
  }
  // A turn or a "!" command is over: what it changed in the work tree shows in the footer.
  if (std::holds_alternative<ev::Done>(event) || std::holds_alternative<ev::Error>(event) ||
      std::holds_alternative<ev::BashCommandResult>(event))
    refresh_git_info_later();
  app::pump_event_with_flush(app_, *terminal_, batch_, std::move(event));
  dirty_ = true;
  follow_up();
}

void TuiLoop::follow_up() {
  if (app_.next_command) {
    // Queued commands that open no turn go out one after another; one that does waits for its end.
    do {
      protocol::AgentCommand command = std::move(*app_.next_command);
      app_.next_command.reset();
      app::echo_command(app_, command, *terminal_);
      send(std::move(command));
    } while (app::start_next_queued_command(app_));
    return;
  }
  if (app_.restored_prompt) {
    app::PendingPrompt prompt = std::move(*app_.restored_prompt);
    app_.restored_prompt.reset();
    recall_prompt(std::move(prompt));
  }
}

void TuiLoop::recall_prompt(app::PendingPrompt prompt) {
  if (!base::trim_ws(app_.composer.text()).empty()) {
    app::push_notice_lines(
        app_, {term::Line("已中断 · 接下来想让模型做什么？", term::Style{}.set_fg(term::colors::kDarkGray))},
        *terminal_);
    return;
  }
  app::replace_composer_text(app_, prompt.text);
  app::withdraw_prompt_history(app_, prompt.history);
  // The newest echo of the prompt goes, with the spacers after it.
  for (std::size_t i = app_.cells.size(); i-- > 0;) {
    const auto* p = std::get_if<app::cell::UserPrompt>(&app_.cells[i]);
    if (p == nullptr || p->prompt.text != prompt.text) continue;
    app::remove_cell(app_, i);
    while (i < app_.cells.size() && std::holds_alternative<app::cell::Spacer>(app_.cells[i])) app::remove_cell(app_, i);
    reprint_transcript();
    break;
  }
  send(cmd::RollbackCancelledTurn{});
}

void TuiLoop::clear_for_cleared() {
  resumed_messages_.clear();
  flush_batch();
  app::flush_assistant_stream(app_, *terminal_);
  app::clear_cells(app_);
  app_.cells.emplace_back(app::cell::Welcome{});
  app_.transcript_lines_cache.reset();
  app_.stream_lines_cache.reset();
  app_.scroll_offset = 0;
  app_.scroll_max = 0;
  app_.transcript_line_count = 0;
  app_.pending_prompt.reset();
  app_.restored_prompt.reset();
  app_.busy = false;
  app::end_turn_status(app_);
  app_.activity = app::Activity::idle();
  app_.ttft_ms.reset();
  app_.assistant_text_started = false;
  term::Backend& backend = terminal_->backend();
  // The screen and the terminal's own scrollback.
  if (auto r = backend.clear(); !r) return fail(r.error());
  backend.write_raw("\x1b[3J");
  if (auto r = backend.flush(); !r) return fail(r.error());
  if (auto r = terminal_->clear(); !r) return fail(r.error());
  if (!viewport_.fullscreen) {
    auto lines = app::build_transcript_lines(app_, app_.width);
    if (!lines.empty()) app::insert_lines(*terminal_, lines);
  }
  dirty_ = true;
  force_repaint_ = true;
}

void TuiLoop::refresh_git_info_later() {
  if (!app_.seams.git_info_refresh || !app_.seams.git_info) return;
  if (git_refresh_) {
    git_refresh_again_ = true;
    return;
  }
  git_refresh_ = pool_.submit([refresh = app_.seams.git_info_refresh, dir = app_.context.working_dir.string()] {
    refresh(dir);
    return true;
  });
}

void TuiLoop::reread_resumed_messages() {
  if (app_.context.session_log_path.empty()) return;
  if (reread_) {
    reread_again_ = true;
    return;
  }
  reread_ = pool_.submit([path = app_.context.session_log_path]() -> std::vector<provider::Message> {
    auto messages = session::session_load_messages(path);
    if (!messages) return {};
    return std::move(*messages);
  });
}

// ---- the outbox ----

void TuiLoop::send(protocol::AgentCommand command) {
  outbox_.push_back(std::move(command));
  flush_outbox();
}

// Steers go to the agent as soon as they are typed, so the turn's next request takes them; the
// channel holds a few, and the rest follow as the turn takes them (the loop comes back while any
// wait). What a turn did not take when it ends is taken back (`take_queued_steers`).
void TuiLoop::send_steers() {
  // A turn handed away still runs until its end, which nobody reads: it must take none.
  if (discarding_turn_events_) return;
  for (app::QueuedSteer& s : app_.steer_queue) {
    if (s.sent) continue;
    auto sent = handle_.steers.try_send(protocol::SteerMessage{s.text, protocol::SteerMode::kSoft});
    if (!sent) {
      if (sent.error().error != async::AsyncError::kFull) shutdown_requested_ = true;
      return;
    }
    s.sent = true;
  }
}

bool TuiLoop::steers_waiting() const {
  return std::ranges::any_of(app_.steer_queue, [](const app::QueuedSteer& s) { return !s.sent; });
}

// Commands go out in order, each as the channel takes it; steers never stand in their way.
void TuiLoop::flush_outbox() {
  while (!outbox_.empty()) {
    auto sent = handle_.commands.try_send(std::move(outbox_.front()));
    if (!sent) {
      if (sent.error().error == async::AsyncError::kFull) {
        outbox_.front() = std::move(sent.error().value);
        break;
      }
      outbox_.clear();
      shutdown_requested_ = true;
      return;
    }
    outbox_.pop_front();
  }
  send_steers();
}

void TuiLoop::interrupt() { agent::interrupt_signal_bump(handle_.interrupt); }

// ---- the monitor channel ----

void TuiLoop::handle_monitor_source() {
  auto e = monitor_rx_.try_recv();
  if (!e) return;
  protocol::AgentEvent event = std::move(*e);
  const bool forwarded = std::holds_alternative<ev::SubagentStart>(event) ||
                         std::holds_alternative<ev::SubagentDone>(event) ||
                         std::holds_alternative<ev::SubagentToolStart>(event) ||
                         std::holds_alternative<ev::SubagentToolResult>(event) ||
                         std::holds_alternative<ev::UserQuestionAsk>(event) ||
                         std::holds_alternative<ev::PermissionAsk>(event);
  if (!forwarded) {
    TEVRA_WARN(kUiLogTarget, "unexpected bg monitor event forwarded to TUI",
               log::field("kind", std::string(app::agent_event_kind_name(event))));
    return;
  }
  std::optional<app::PendingPrompt> pending = std::move(app_.pending_prompt);
  app_.pending_prompt.reset();
  // A background agent's question does not make the main agent's turn wait: the status stays.
  const bool question = std::holds_alternative<ev::UserQuestionAsk>(event);
  const bool busy = app_.busy;
  app::Activity activity = app_.activity;
  app::pump_event_with_flush(app_, *terminal_, batch_, std::move(event));
  if (question) {
    app_.busy = busy;
    app_.activity = std::move(activity);
    if (app_.question_form) app_.question_form->from_background = true;
  }
  app_.pending_prompt = std::move(pending);
  dirty_ = true;
}

// ---- the terminal ----

void TuiLoop::handle_terminal_source() {
  auto e = events_.try_next();
  if (!e) {
    // The end of terminal input is a hang-up: nothing more can be typed.
    if (events_.at_end()) shutdown_requested_ = true;
    return;
  }
  input_arrived_ = true;
  dirty_ = true;
  handle_terminal_event(std::move(*e));
}

// Keys never wait for attachment loads, except Enter: a prompt sent before its images are in
// would go without them. Enter is held until the loads finish, and so is every key or paste
// after it, in order. Ctrl+C meanwhile gives up the loads and the held Enter (the text stays in
// the composer, and the next Enter loads again); the keys after it are handled, then the Ctrl+C.
bool TuiLoop::hold_for_attachments(const term::Event& event) {
  const auto* key = std::get_if<term::KeyEvent>(&event);
  const auto* signal = std::get_if<term::SignalEvent>(&event);
  const bool interrupt = (signal != nullptr && signal->signo == SIGINT) ||
                         (key != nullptr && key->code == term::KeyCode::kChar && key->ch == U'c' &&
                          (key->modifiers & term::keymod::kControl) != 0);
  if (!held_.empty()) {
    if (interrupt) {
      attachments_.cancel();
      std::deque<term::Event> rest = std::move(held_);
      held_.clear();
      rest.pop_front();  // the Enter
      for (auto& e : rest) handle_terminal_event(std::move(e));
      return false;
    }
    if (key != nullptr || std::holds_alternative<term::PasteEvent>(event)) {
      held_.push_back(event);
      return true;
    }
    return false;
  }
  if (key == nullptr || key->code != term::KeyCode::kEnter || key->modifiers != term::keymod::kNone ||
      key->kind != term::KeyEventKind::kPress)
    return false;
  // The fields may lag the text (typing has not rested, or loads were given up): catch up
  // before sending.
  attachments_stale_ = false;
  attachments_.resolve(app_, app_.composer.text());
  if (!attachments_.pending()) return false;
  held_.push_back(event);
  return true;
}

void TuiLoop::finish_attachments() {
  if (attachments_.pending() && !attachments_.finish(app_)) return;
  dirty_ = true;
  std::deque<term::Event> held = std::move(held_);
  held_.clear();
  for (auto& e : held) handle_terminal_event(std::move(e));
}

std::optional<app::KeyArrival> TuiLoop::key_arrival() const {
  // The stream stamps what it reads on the steady clock; a loop on another clock (tests) takes
  // its own time.
  const Instant at = clock_ == &async::real_clock() ? events_.last_arrival() : now();
  return app::KeyArrival{at, events_.typing_queued()};
}

void TuiLoop::handle_terminal_event(term::Event event) {
  if (hold_for_attachments(event)) return;
  if (auto* key = std::get_if<term::KeyEvent>(&event)) {
    app::handle_key_event(app_, *this, *key);
  } else if (auto* paste = std::get_if<term::PasteEvent>(&event)) {
    app::handle_paste(app_, *this, paste->text);
  } else if (auto* mouse = std::get_if<term::MouseEvent>(&event)) {
    if (options_.key_hooks.mouse) options_.key_hooks.mouse(app_, *this, *mouse);
  } else if (std::holds_alternative<term::ResizeEvent>(event)) {
    resize_settle_at_ = now() + kResizeSettle;
  } else if (auto* signal = std::get_if<term::SignalEvent>(&event)) {
    handle_signal(signal->signo);
  }
}

void TuiLoop::handle_signal(int signo) {
  switch (signo) {
    case SIGINT: app::handle_ctrl_c(app_, *this); break;
    case SIGTERM:
    case SIGHUP:
      // Not ours to absorb: the agent stops, the entry restores the terminal and raises it again.
      handle_.cancel.cancel();
      exit_signal_ = signo;
      finished_ = true;
      break;
    case SIGTSTP:
      suspend_for_stop();
      ::raise(SIGSTOP);
      resume_after_stop();
      break;
    case SIGCONT: reassert_after_continue(); break;
    default: break;
  }
}

void TuiLoop::suspend_for_stop() {
  (void)terminal_->clear();
  (void)terminal_->show_cursor();
  stopped_alt_screen_ = term::mode_on(term::Mode::kAltScreen);
  stopped_modes_ = term::suspend_terminal(true);
  if (stopped_alt_screen_) (void)term::set_mode(term::Mode::kAltScreen, false);
}

void TuiLoop::resume_after_stop() {
  if (stopped_alt_screen_) (void)term::set_mode(term::Mode::kAltScreen, true);
  if (stopped_modes_) term::resume_terminal(*stopped_modes_);
  stopped_modes_.reset();
  stopped_alt_screen_ = false;
  // The SIGCONT that woke us arrives as an event too; this resume covers it.
  skip_next_continue_ = true;
  repaint_after_stop();
}

void TuiLoop::reassert_after_continue() {
  if (skip_next_continue_) {
    skip_next_continue_ = false;
    return;
  }
  // Stopped by someone else (SIGSTOP): the shell may have changed the modes meanwhile.
  (void)term::reapply_raw_mode();
  if (term::mode_on(term::Mode::kBracketedPaste)) (void)term::set_mode(term::Mode::kBracketedPaste, true);
  if (term::mode_on(term::Mode::kAltScreen)) (void)term::set_mode(term::Mode::kAltScreen, true);
  if (term::mode_on(term::Mode::kMouseCapture)) (void)term::set_mode(term::Mode::kMouseCapture, true);
  repaint_after_stop();
}

void TuiLoop::repaint_after_stop() {
  if (viewport_.fullscreen || !options_.make_backend) {
    (void)terminal_->clear();
  } else {
    rebuild_viewport(wanted_rows_);
    if (finished_) return;
    refill_after_rebuild();
  }
  force_repaint_ = true;
  dirty_ = true;
  input_arrived_ = true;
}

void TuiLoop::rebuild_viewport(std::uint16_t height) {
  // The places held in the old terminal's scrollback go with it; they are held again on the new one.
  app::drop_held_prints(*terminal_);
  auto rebuilt = rebuild_inline_viewport(terminal_, height, options_.make_backend);
  if (!rebuilt) return fail(rebuilt.error());
  viewport_ = ViewportState{rebuilt->fullscreen, rebuilt->rows};
  force_repaint_ = true;
  dirty_ = true;
}

void TuiLoop::refill_after_rebuild() {
  const term::Rect vp = terminal_->viewport_area();
  app_.width = std::max<std::uint16_t>(vp.width, 1);
  // The refill shows what had been printed; a group still holding its place, and what waited
  // behind it, wait on the new terminal and come out once, in order, when the group finishes.
  app::HeldSplit split = app::split_at_held_group(app_, vp.width);
  if (vp.y != 0) {
    std::vector<term::Line> lines = fit_lines_to_width(std::move(split.printed), vp.width);
    if (lines.size() > vp.y) lines.erase(lines.begin(), lines.end() - vp.y);
    scrollback_insert(*terminal_, lines);
    (void)terminal_->set_cursor_position(term::Position{0, terminal_->viewport_area().y});
  }
  app::hold_again(app_, *terminal_, vp.width, split);
  force_repaint_ = true;
}

void TuiLoop::handle_resize_settled() {
  resize_settle_at_.reset();
  auto size = terminal_->backend().size();
  if (!size || size->columns == 0 || size->rows == 0) return;
  std::expected<void, term::TermError> done;
  if (viewport_.fullscreen || !options_.make_backend) {
    done = terminal_->resize(term::Rect{0, 0, size->columns, size->rows});
  } else {
    app::drop_held_prints(*terminal_);
    auto rebuilt = rebuild_inline_viewport(terminal_, wanted_rows_, options_.make_backend);
    if (!rebuilt) {
      done = std::unexpected(rebuilt.error());
    } else {
      viewport_ = ViewportState{rebuilt->fullscreen, rebuilt->rows};
      refill_after_rebuild();
    }
  }
  if (!done) {
    if (is_cursor_position_timeout(done.error())) {
      resize_settle_at_ = now() + kRedrawRetry;
      return;
    }
    return fail(done.error());
  }
  dirty_ = true;
  force_repaint_ = true;
  redraw_retry_at_.reset();
}

void TuiLoop::reprint_transcript() {
  term::Backend& backend = terminal_->backend();
  if (!viewport_.fullscreen) {
    if (auto r = backend.clear(); !r) return;
    if (auto r = backend.flush(); !r) return;
  }
  if (auto r = terminal_->clear(); !r) return;
  if (!viewport_.fullscreen) {
    app::drop_held_prints(*terminal_);
    const app::HeldSplit split = app::split_at_held_group(app_, app_.width);
    if (!split.printed.empty()) app::insert_lines(*terminal_, split.printed);
    app::hold_again(app_, *terminal_, app_.width, split);
  }
  force_repaint_ = true;
  dirty_ = true;
}

// ---- pickers ----

void TuiLoop::before_picker() {
  flush_batch();
  app::drain_agent_events(handle_.events, app_, *terminal_);
}

std::expected<void, term::TermError> TuiLoop::after_picker() {
  if (fullscreen_active.load()) {
    if (auto r = terminal_->clear(); !r) return r;
  }
  dirty_ = true;
  force_repaint_ = true;
  redraw_retry_at_.reset();
  do_draw();
  if (error_) return std::unexpected(*error_);
  return {};
}

// ---- shutdown ----

void TuiLoop::run_shutdown() {
  handle_.cancel.cancel();
  outbox_.clear();
  handle_.commands = {};
  handle_.steers = {};
  flush_batch();
  app::drain_agent_events_for(kShutdownDrain, app_, *terminal_, handle_.events);
  // A task that does not end in time is left to the process exit, unless its SessionEnd hooks
  // may still be running: those get their own time.
  if (!handle_.join.join(clock_->after(kShutdownJoin)) && options_.session_end_wait.count() > 0) wait_for_session_end();
  // What still holds its place in the scrollback goes out as it is: the inline transcript stays
  // in the terminal after the UI.
  app::release_held_groups(app_, *terminal_);
  handle_.interrupt = {};
  handle_.session_writer.reset();
  finished_ = true;
}

void TuiLoop::wait_for_session_end() {
  const auto limit = options_.session_end_wait;
  const auto seconds = (limit.count() + 999) / 1000;
  // The session is over: what was typed to end it (and its completion popup) goes, and the
  // screen is drawn afresh around the notice, not over what the last frame left.
  app::clear_composer(app_);
  app_.slash_popup_dismissed = true;
  app_.at_popup_dismissed = true;
  if (auto r = terminal_->clear(); !r) return fail(r.error());
  app::push_notice_lines(
      app_,
      {term::Line("● 正在等待 SessionEnd 钩子结束（最多 " + std::to_string(seconds) + " 秒，Ctrl+C 跳过）",
                  term::Style{}.set_fg(term::colors::kGray))},
      *terminal_);
  dirty_ = true;
  force_repaint_ = true;
  do_draw();
  const auto deadline = async::real_clock().after(limit);
  while (!error_) {
    app::drain_agent_events(handle_.events, app_, *terminal_);
    if (handle_.join.join(async::real_clock().after(std::chrono::milliseconds(0)))) return;
    if (deadline.expired()) return;
    if (auto event = events_.next(kWakeInterval)) {
      const auto* key = std::get_if<term::KeyEvent>(&*event);
      if (key != nullptr && key->kind == term::KeyEventKind::kPress && term::is_ctrl_c(*key)) return;
      if (const auto* signal = std::get_if<term::SignalEvent>(&*event); signal && signal->signo == SIGINT) return;
    }
    dirty_ = true;
    do_draw();
  }
}

// ---- the entry ---------------------------------------------------------------------------------

namespace {

// How long the terminal may take to say where a sample left the cursor.
constexpr std::chrono::milliseconds kClusterProbeLimit{300};

// The widths of emoji clusters as this terminal draws them, measured on the cursor's line, which is
// cleared after: a terminal that draws a skin tone apart (tmux 3.3) gets rows laid out as it
// draws them, so its borders stay whole.
void measure_terminal_clusters(term::EventStream& stream, int out_fd) {
  const base::ClusterDrawing drawing = term::measure_cluster_drawing(
      [&](std::string_view sample) -> std::optional<std::size_t> {
        if (!term::write_all(out_fd, "\r" + std::string(sample))) return std::nullopt;
        auto at = stream.query_cursor_position(kClusterProbeLimit);
        if (!at) return std::nullopt;
        return at->x;
      });
  (void)term::write_all(out_fd, "\r\x1b[2K");
  base::set_cluster_drawing(drawing);
}

}  // namespace

std::expected<void, term::TermError> tui_entry(app::TuiContext context, agent::AgentHandle handle,
                                               TuiEntryOptions options) {
  const EnvLookup env = options.env ? options.env : process_env_lookup();
  const bool want_fullscreen = fullscreen_from_env(env);
  (void)platform::install_signal_handlers();
  (void)term::install_crash_handlers();
  (void)term::watch_resize_signal();
  (void)platform::watch_signal(SIGTSTP);
  (void)platform::watch_signal(SIGCONT);
  term::set_output_fd(options.out_fd);

  // Created first: the inline set-up asks it for the cursor position before its thread runs.
  term::EventStream stream(term::EventStream::Options{options.in_fd, options.out_fd, true});
  const int out_fd = options.out_fd;
  BackendFactory factory = [&stream, out_fd]() -> std::unique_ptr<term::Backend> {
    return std::make_unique<TevraBackend>(
        term::Writer(out_fd), [&stream] { return stream.query_cursor_position(); },
        [out_fd] { return term::window_size(out_fd); });
  };

  if (auto r = term::enable_raw_mode(options.in_fd); !r) return std::unexpected(r.error());
  if (auto r = term::set_mode(term::Mode::kBracketedPaste, true); !r) {
    term::restore_terminal();
    return std::unexpected(r.error());
  }
  (void)term::set_mode(term::Mode::kKeyboardFlags, true);

  std::unique_ptr<term::Terminal> terminal;
  ViewportState viewport;
  bool fullscreen = want_fullscreen;
  if (want_fullscreen) {
    auto alt = term::set_mode(term::Mode::kAltScreen, true);
    if (alt) measure_terminal_clusters(stream, out_fd);
    auto mouse = alt ? term::set_mode(term::Mode::kMouseCapture, true) : std::expected<void, term::TermError>();
    std::expected<std::unique_ptr<term::Terminal>, term::TermError> created = std::unexpected(
        term::TermError{"not created"});
    if (alt && mouse) created = term::Terminal::create(factory(), term::Viewport::fullscreen());
    if (!alt || !mouse || !created) {
      term::restore_terminal();
      return std::unexpected(!alt ? alt.error() : !mouse ? mouse.error() : created.error());
    }
    terminal = std::move(*created);
    viewport = ViewportState{true, 0};
  } else {
    measure_terminal_clusters(stream, out_fd);
    auto init = inline_viewport_init(kInlineViewportRows, true, std::nullopt, factory, *options.loop.clock);
    if (!init) {
      term::restore_terminal();
      return std::unexpected(init.error());
    }
    terminal = std::move(init->terminal);
    fullscreen = init->fell_back_to_fullscreen;
    viewport = ViewportState{fullscreen, init->height};
  }

  // One teardown for every way out from here on.
  struct Teardown {
    std::unique_ptr<term::Terminal>& terminal;
    term::EventStream& stream;
    bool done = false;
    ~Teardown() { run(); }
    void run() {
      if (done) return;
      done = true;
      stream.stop();
      if (terminal) {
        (void)terminal->clear();
        (void)terminal->show_cursor();
      }
      term::restore_terminal();
      inline_scrollback_active = true;
      fullscreen_active = false;
      platform::set_new_session_default(false);
      terminal.reset();
    }
  } teardown{terminal, stream};

  auto size = term::window_size(out_fd);
  if (!size) return std::unexpected(size.error());
  if (size->rows < kMinimumRows) {
    teardown.run();
    const std::string message = "pavix: terminal too small (" + std::to_string(size->rows) +
                                " rows; need ≥15). Resize and try again.\n";
    (void)term::write_all(2, message);
    return std::unexpected(term::TermError{"terminal too small", 0});
  }
  inline_scrollback_active = !fullscreen;
  fullscreen_active = fullscreen;
  // Tool and hook children get a session of their own: the terminal is ours now.
  platform::set_new_session_default(true);
  const Theme theme = detect_theme(env);
  if (auto r = stream.start(); !r) return std::unexpected(r.error());

  TuiLoopOptions loop_options = std::move(options.loop);
  install_handoff_hooks(loop_options.key_hooks);
  install_picker_hooks(loop_options.hooks);
  if (!loop_options.make_backend) loop_options.make_backend = factory;
  std::expected<LoopExit, term::TermError> result;
  int signal_to_raise = 0;
  {
    TuiLoop loop(std::move(context), std::move(handle), terminal, stream, viewport, theme, std::move(loop_options));
    result = loop.run();
    if (result) signal_to_raise = result->signal;
  }
  if (signal_to_raise != 0) {
    teardown.run();
    ::signal(signal_to_raise, SIG_DFL);
    ::raise(signal_to_raise);
  }
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace tevra::tui
