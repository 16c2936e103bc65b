/*
 * Runs the modal list for switching spaces and handles the events that follow a switch.
 * `SpacePicker` holds the list, preparing and error states and does no waiting itself: its key
 * handler returns an action, which `run_space_picker` carries out. That loop draws, waits for
 * input, a tick or a background result, and feeds each back into the picker. With a host channel,
 * a chosen space is prepared on a thread and its bundle sent to the agent; without one, only the
 * chosen key is sent. The handlers at the end open the picker and report how a switch went.
 */
#include "ui/tui/modals/space_picker_modal.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "core/async/cancel_token.h"
#include "core/async/oneshot.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "ui/tui/app/dispatch.h"
#include "ui/tui/app/transcript_writer.h"
#include "ui/tui/modals/modal_screen.h"
#include "ui/tui/palette/palette.h"
#include "core/base/saturating.h"
#include "core/log/targets.h"
#include "ui/tui/render/text.h"
#include "ui/tui/modals/loop_control.h"
#include "ui/tui/render/counts.h"

namespace tevra::tui {
namespace {

namespace ev = protocol::ev;
using host::HostErrorCode;
using term::KeyCode;
using term::Line;
using term::Span;
using term::Style;

constexpr std::string_view kSpacePickerLogTarget = log::targets::kUiTuiSpacePickerModal;
constexpr std::chrono::milliseconds kSpinnerTick{120};
// The length must match the modulo in `render`, which picks the frame from the tick counter.
constexpr const char* kSpinner[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::string_view kCurrentTag = " (当前)";
// Whose channel a plain switch is reported through, in the notice of a failed report.
constexpr std::string_view kHostName = "宿主应用";

Style muted() { return Style{}.set_fg(palette::kMuted); }

}  // namespace

SpaceRow format_space_row(const protocol::Space& space, const std::optional<std::string>& current) {
  SpaceRow row;
  row.key = space.project_key;
  // A space without a display name is titled by its key.
  row.title = space.display_name.empty() ? space.project_key : space.display_name;
  std::vector<std::string> pieces;
  // The key goes into the subtitle only when the title does not already show it. Key "p1", name
  // "Docs" and scope "team" give "p1 · team"; with no name the subtitle is just "team".
  if (space.project_key != row.title) pieces.push_back(space.project_key);
  if (!space.scope.empty()) pieces.push_back(space.scope);
  if (space.role && !space.role->empty()) pieces.push_back(*space.role);
  for (std::size_t i = 0; i < pieces.size(); ++i) row.subtitle += (i ? " · " : "") + pieces[i];
  row.current = current && *current == space.project_key;
  return row;
}

// ---- SpacePicker ----

SpacePicker::SpacePicker(const std::vector<protocol::Space>& spaces, std::optional<std::string> current, bool live,
                         bool light_theme)
    : current_(std::move(current)), live_(live), light_(light_theme) {
  // The rows need `current_` to mark the current space, and it is already set by the initialiser
  // list here.
  set_rows(spaces);
}

// Selection and scroll offset are left as they were, so a caller that replaces a list in use must
// put them right, as `apply_refresh` does.
void SpacePicker::set_rows(const std::vector<protocol::Space>& spaces) {
  rows_.clear();
  for (const protocol::Space& s : spaces) rows_.push_back(format_space_row(s, current_));
}

void SpacePicker::clamp() {
  (void)clamp_list_offset(selected_, offset_, rows_.size(), std::max<std::size_t>(page_, 1));
}

// Puts the title on the first row, the footer on the last and two rows per space between them. It
// also sets `page_`, which `handle_key` uses for paging, so a draw should come before the first
// key.
void SpacePicker::render(term::Frame& frame) {
  const term::Rect area = frame.area();
  term::Buffer& buf = frame.buffer();
  if (area.width == 0 || area.height == 0) return;
  const std::size_t w = area.width;
  const Style text = Style{}.set_fg(palette::strong_text(light_));
  const std::string title = "切换Ostrel Pavix 空间 — " + std::to_string(rows_.size()) + " 个可用";
  buf.set_line(area.x, area.y, Line(truncate_to_width_ellipsis(title, w), Style(text).add(term::mods::kBold)),
               area.width);
  // Title and footer take two rows. A height of 2 or less leaves an empty list instead of wrapping
  // the unsigned subtraction.
  const std::uint16_t list_h = area.height > 2 ? static_cast<std::uint16_t>(area.height - 2) : 0;
  const term::Rect list{area.x, static_cast<std::uint16_t>(area.y + 1), area.width, list_h};
  // On a single row the footer would overwrite the title.
  if (area.height >= 2) {
    Line footer;
    switch (state_) {
      case State::kList:
        // A status such as the cancel notice takes the place of the key hints until Enter clears
        // it.
        footer = status_ ? Line(clean_one_line(*status_), Style{}.set_fg(palette::kAmber))
                         : Line("↑↓ select · PgUp/PgDn page · Enter switch · Esc cancel", muted());
        break;
      case State::kPreparing: footer = Line("Esc 取消", muted()); break;
      case State::kError: footer = Line("按任意键返回", muted()); break;
    }
    buf.set_line(area.x, static_cast<std::uint16_t>(area.bottom() - 1), footer, area.width);
  }
  // Two rows per space: a height of 24 leaves 22 list rows and a page of 11. The minimum of 1
  // keeps the page keys moving on a tiny screen.
  page_ = std::max<std::size_t>(1, list_h / 2);
  if (state_ == State::kPreparing) {
    const std::string line = std::string(kSpinner[spinner_ % 10]) +
                             (cancel_requested_ ? " 正在取消 …"
                                                : " 正在切换到 " + clean_one_line(preparing_title_) + " …（Esc 取消）");
    draw_centred_line(buf, list, Line(line, text));
    return;
  }
  if (state_ == State::kError) {
    draw_centred_line(buf, list, Line("✗ " + clean_one_line(error_), Style{}.set_fg(palette::warning_orange(light_))));
    return;
  }
  if (rows_.empty()) {
    draw_centred_line(buf, list, Line("当前账号无可用空间 (no spaces available)", muted()));
    return;
  }
  // The page size may have changed since the last key, for example after a resize, so the offset
  // is corrected before it is used.
  clamp();
  const Style bar = Style{}.set_bg(palette::kAccentIndigo);
  // Two columns go to the marker. The floor of 8 gives truncation some room on a narrow screen,
  // while `list.width` is still passed as the limit when the line is set.
  const std::size_t avail = std::max<std::size_t>(8, base::saturating_sub(w, 2));
  const std::size_t tag_w = base::display_width(kCurrentTag);
  std::uint16_t y = list.y;
  for (std::size_t i = offset_; i < std::min(rows_.size(), offset_ + page_) && y < list.bottom(); ++i) {
    const SpaceRow& row = rows_[i];
    const bool sel = i == selected_;
    // The tag is shown only if at least 8 columns remain for the title. It is 7 columns wide, so
    // it needs 15 available columns, which a screen width of 17 gives.
    const bool tag = row.current && avail >= tag_w + 8;
    const std::string title = truncate_to_width_ellipsis(clean_one_line(row.title), tag ? avail - tag_w : avail);
    std::vector<Span> spans;
    if (sel) {
      spans.emplace_back("▶ ", Style{}.set_fg(palette::lavender(light_)));
      spans.emplace_back(title, Style(bar).set_fg(term::colors::kWhite).add(term::mods::kBold));
      if (tag) spans.emplace_back(std::string(kCurrentTag), Style(bar).set_fg(term::colors::kWhite));
      // Adds up what is already on the row so that padding can carry the highlight bar to the
      // right edge.
      std::size_t used = 0;
      for (const Span& s : spans) used += s.width();
      if (used < w) spans.emplace_back(std::string(w - used, ' '), bar);
    } else {
      // As wide as the marker of the selected row, so titles do not shift when the selection
      // moves.
      spans.emplace_back("  ");
      spans.emplace_back(title);
      if (tag) spans.emplace_back(std::string(kCurrentTag), Style{}.set_fg(palette::success_green(light_)));
    }
    buf.set_line(list.x, y++, Line(std::move(spans)), list.width);
    // In a list one row high the title fills it, and the subtitle would land on the footer.
    if (y >= list.bottom()) break;
    buf.set_line(
        list.x, y++,
        Line({Span("   "), Span(truncate_to_width_ellipsis(clean_one_line(row.subtitle),
                                                           std::max<std::size_t>(8, base::saturating_sub(w, 3))),
                                muted())}),
        list.width);
  }
}

SpacePicker::Action SpacePicker::handle_key(const term::KeyEvent& key, SpacePickerOutcome& outcome) {
  using Kind = Action::Kind;
  // Terminals that also report repeats and releases would otherwise trigger an action more than
  // once for one key.
  if (key.kind != term::KeyEventKind::kPress) return {};
  // The key that dismisses an error does nothing else, so even Ctrl+C only goes back to the list.
  if (state_ == State::kError) {
    state_ = State::kList;
    error_.clear();
    return {};
  }
  if (state_ == State::kPreparing) {
    const bool esc = key.code == KeyCode::kEsc && key.modifiers == term::keymod::kNone;
    // A cancel is asked for once per preparation. The state stays kPreparing until
    // `apply_prepared` gets the result, so the spinner goes on running with the cancelling text.
    if ((esc || term::is_ctrl_c(key)) && !cancel_requested_) {
      cancel_requested_ = true;
      return {Kind::kCancelPrepare, {}};
    }
    return {};
  }
  // Must come before the modifier check below, which would discard Ctrl+C.
  if (term::is_ctrl_c(key)) {
    outcome = SpacePickerOutcome{};
    return {Kind::kClose, {}};
  }
  if (key.modifiers != term::keymod::kNone) return {};
  const std::size_t count = rows_.size();
  const std::size_t page = std::max<std::size_t>(page_, 1);
  const bool moving = key.code == KeyCode::kUp || key.code == KeyCode::kDown || key.code == KeyCode::kHome ||
                      key.code == KeyCode::kEnd || key.code == KeyCode::kPageUp || key.code == KeyCode::kPageDown;
  // With an empty list, `count - 1` in the cases below would wrap to a huge index.
  if (moving && count == 0) {
    selected_ = 0;
    offset_ = 0;
    return {};
  }
  switch (key.code) {
    case KeyCode::kUp: selected_ = selected_ == 0 ? 0 : selected_ - 1; break;
    case KeyCode::kDown: selected_ = std::min(selected_ + 1, count - 1); break;
    case KeyCode::kHome: selected_ = 0; break;
    case KeyCode::kEnd: selected_ = count - 1; break;
    // The comparison avoids an unsigned wrap: from row 3 with a page of 5 the selection goes to 0.
    case KeyCode::kPageUp: selected_ = selected_ > page ? selected_ - page : 0; break;
    case KeyCode::kPageDown: selected_ = std::min(selected_ + page, count - 1); break;
    case KeyCode::kEsc: outcome = SpacePickerOutcome{}; return {Kind::kClose, {}};
    case KeyCode::kEnter: {
      status_.reset();
      if (count == 0) return {};
      const SpaceRow& row = rows_[std::min(selected_, count - 1)];
      // Without a live channel nothing is prepared here; the choice goes back to the caller.
      if (!live_) {
        outcome = SpacePickerOutcome{SpacePickerOutcome::Kind::kPlainSelection, row.key, row.title};
        return {Kind::kClose, {}};
      }
      // Choosing the current space again closes the picker without starting a preparation.
      if (current_ && *current_ == row.key) {
        outcome = SpacePickerOutcome{SpacePickerOutcome::Kind::kAlreadyCurrent, row.key, row.title};
        return {Kind::kClose, {}};
      }
      // The state changes before the action is returned, so the next draw shows the spinner and
      // the next key follows the preparing rules. The caller must then deliver a result through
      // `apply_prepared`, or the picker stays in this state.
      state_ = State::kPreparing;
      preparing_title_ = row.title;
      spinner_ = 0;
      cancel_requested_ = false;
      return {Kind::kPrepare, row.key};
    }
    default: return {};
  }
  clamp();
  return {};
}

void SpacePicker::tick() {
  if (state_ == State::kPreparing) ++spinner_;
}

// Replaces the list with the host's own while keeping the selection on the same space. On failure
// the list given at the start stays in use.
void SpacePicker::apply_refresh(host::HostResult<host::HostProjectList> refreshed) {
  if (!refreshed) {
    TEVRA_WARN(kSpacePickerLogTarget, "project_list refresh failed; keeping injected list",
               log::str("e", refreshed.error().to_string()));
    return;
  }
  // A list that arrives during a preparation or over an error is dropped, so the rows do not
  // change behind those views.
  if (state_ != State::kList) return;
  // Remembered by key because the new list may be in another order: if the selected space moves
  // from index 2 to 0, the selection follows it.
  const std::optional<std::string> key = selected_ < rows_.size() ? std::optional<std::string>(rows_[selected_].key)
                                                                  : std::nullopt;
  set_rows(refreshed->spaces);
  // If the space is gone, the old index is kept and then limited to the new length.
  std::size_t at = selected_;
  if (key) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].key == *key) {
        at = i;
        break;
      }
    }
  }
  selected_ = rows_.empty() ? 0 : std::min(at, rows_.size() - 1);
  clamp();
}

// Returns the bundle on success, or null after moving to the list (cancelled) or to the error view
// (failed).
SpaceBundlePtr SpacePicker::apply_prepared(SpacePrepareResult result) {
  // A finished bundle is returned even if a cancel was asked for meanwhile. The state stays
  // kPreparing, as the caller closes the picker next.
  if (result && *result) return std::move(*result);
  const HostErrorCode error = result ? HostErrorCode::internal("prepare task returned nothing") : result.error();
  // Once a cancel was asked for, whatever error comes back counts as the cancellation rather than
  // as a failure to show.
  if (error.kind == HostErrorCode::Kind::kCancelled || cancel_requested_) {
    state_ = State::kList;
    status_ = "已取消切换";
  } else {
    state_ = State::kError;
    error_ = host::space_switch_error_text(error);
  }
  cancel_requested_ = false;
  return nullptr;
}

// ---- running it ----

namespace {

// A prepared space nobody takes goes back to the link, which stops its servers.
void drop_space_bundle(const app::SpaceLink& link, SpaceBundlePtr bundle) {
  if (bundle && link.drop_space) link.drop_space(std::move(bundle));
}

}  // namespace

namespace {

// Starts the preparation of `key` on its own thread. Detached: a picker that closes first leaves
// it to finish (bounded by the host call's limits, and cancelled through `cancel`); a bundle it
// can no longer hand over is dropped there.
async::OneShotReceiver<SpacePrepareResult> start_prepare(const app::SpaceLink& link, std::string key,
                                                         async::CancelToken cancel) {
  async::OneShot<SpacePrepareResult> reply;
  // The link's functions are copied into the thread, because it may outlive the picker and must
  // not reach back into it.
  std::thread([tx = std::move(reply.sender), prepare = link.switch_space, drop = link.drop_space, key = std::move(key),
               cancel = std::move(cancel)]() mutable {
    // Stays the answer when the link has no function for switching.
    SpacePrepareResult result = std::unexpected(HostErrorCode::unavailable());
    // An exception that left the thread's function would end the whole process, so it is turned
    // into an error result.
    try {
      if (prepare) result = prepare(key, cancel);
    } catch (const std::exception& e) {
      result = std::unexpected(HostErrorCode::internal(std::string("prepare task panicked: ") + e.what()));
    } catch (...) {
      result = std::unexpected(HostErrorCode::internal("prepare task panicked: unknown error"));
    }
    auto sent = tx.send(std::move(result));
    // A failed send gives the result back in its error. Only a result that holds a non-null bundle
    // has something to drop.
    if (!sent && sent.error() && *sent.error() && drop) drop(std::move(*sent.error()));
  }).detach();
  return std::move(reply.receiver);
}

// The host's project list, fetched on its own thread. Detached for the same reason: the picker
// does not wait for it when it closes.
async::OneShotReceiver<host::HostResult<host::HostProjectList>> start_refresh(const app::SpaceLink& link) {
  async::OneShot<host::HostResult<host::HostProjectList>> reply;
  std::thread([tx = std::move(reply.sender), fetch = link.fetch_host_projects]() mutable {
    // Stays the answer when no fetch function is set; the picker then logs it and keeps its list.
    host::HostResult<host::HostProjectList> result = std::unexpected(HostErrorCode::unavailable());
    try {
      if (fetch) result = fetch();
    } catch (const std::exception& e) {
      result = std::unexpected(HostErrorCode::internal(e.what()));
    } catch (...) {
      result = std::unexpected(HostErrorCode::internal("unknown error"));
    }
    (void)tx.send(std::move(result));
  }).detach();
  return std::move(reply.receiver);
}

}  // namespace

// Returns what the caller has to act on, or the terminal error that stopped the screen. Background
// results and keys are handled one per round, each followed by a fresh draw.
std::expected<SpacePickerOutcome, term::TermError> run_space_picker(LoopControl& loop, SpacePicker& picker) {
  const app::SpaceLink& link = loop.app().context.space_link;
  const bool live = link.host_channel_available;
  std::optional<async::OneShotReceiver<host::HostResult<host::HostProjectList>>> refresh;
  std::optional<async::OneShotReceiver<SpacePrepareResult>> prepare;
  std::optional<async::CancelToken> prepare_cancel;
  if (live) refresh.emplace(start_refresh(link));
  // Cancels a preparation that is still running on whichever path the function returns, terminal
  // errors included. It holds a reference, so it sees tokens created later in the loop.
  struct CancelOnClose {
    std::optional<async::CancelToken>& token;
    ~CancelOnClose() {
      if (token) token->cancel();
    }
  } cancel_on_close{prepare_cancel};

  ModalScreen screen(loop);
  if (auto r = screen.open(); !r) return std::unexpected(r.error());
  auto tick_at = std::chrono::steady_clock::now() + kSpinnerTick;
  SpacePickerOutcome outcome;
  for (;;) {
    if (auto r = screen.draw([&](term::Frame& f) { picker.render(f); }); !r) return std::unexpected(r.error());
    // Rebuilt each round because the receivers come and go, and a pointer to one that was reset
    // would dangle.
    std::vector<const async::Waitable*> sources;
    if (prepare) sources.push_back(&*prepare);
    if (refresh) sources.push_back(&*refresh);
    const auto now = std::chrono::steady_clock::now();
    if (now >= tick_at) {
      picker.tick();
      tick_at = now + kSpinnerTick;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tick_at - now);
    // The wait ends at the next tick at the latest, which keeps the spinner turning while no input
    // arrives.
    ModalWake wake = screen.wait(sources, std::max(left, std::chrono::milliseconds(0)));
    switch (wake.kind) {
      case ModalWake::Kind::kEnd:
      case ModalWake::Kind::kClose: return SpacePickerOutcome{};
      case ModalWake::Kind::kTimeout: break;
      case ModalWake::Kind::kSource:
        // Sources are told apart by address, since the index depends on which receivers were
        // present this round.
        if (prepare && sources[wake.source] == &*prepare) {
          auto got = prepare->try_recv();
          // Reset only after the result was taken, because the receiver lives inside the optional.
          prepare.reset();
          // The preparation is over, so closing the picker must no longer cancel it.
          prepare_cancel.reset();
          // A thread that ended without an answer counts as an internal error, so the picker still
          // leaves its preparing state.
          SpacePrepareResult result = got ? std::move(*got)
                                          : SpacePrepareResult(std::unexpected(HostErrorCode::internal(
                                                "prepare task panicked: task ended without a result")));
          SpaceBundlePtr bundle = picker.apply_prepared(std::move(result));
          // Cancelled or failed: the picker stays open and the next draw shows the list or the
          // error.
          if (!bundle) break;
          // With the agent's channel closed nobody would take the bundle over, so it goes back to
          // the link.
          if (loop.agent().commands.is_closed()) {
            TEVRA_WARN(kSpacePickerLogTarget, "agent input channel closed while applying space stack");
            drop_space_bundle(link, std::move(bundle));
            return SpacePickerOutcome{};
          }
          loop.send(protocol::cmd::ApplySpaceBundle{std::move(bundle)});
          return SpacePickerOutcome{SpacePickerOutcome::Kind::kLiveSwitchSent, {}, picker.preparing_title()};
        }
        if (refresh) {
          auto got = refresh->try_recv();
          refresh.reset();
          // Without an answer the list given at the start simply stays.
          if (got) picker.apply_refresh(std::move(*got));
        }
        break;
      case ModalWake::Kind::kEvent: {
        const auto* key = std::get_if<term::KeyEvent>(&*wake.event);
        // Other events have no action here; the loop just draws again.
        if (!key) break;
        SpacePicker::Action action = picker.handle_key(*key, outcome);
        switch (action.kind) {
          case SpacePicker::Action::Kind::kStay: break;
          case SpacePicker::Action::Kind::kClose: return outcome;
          case SpacePicker::Action::Kind::kPrepare:
            // Each preparation gets a token of its own, so an earlier cancel does not carry over
            // to the next attempt.
            prepare_cancel.emplace();
            prepare.emplace(start_prepare(link, action.key, *prepare_cancel));
            // Restarts the tick so the first spinner frame is shown for its full time.
            tick_at = std::chrono::steady_clock::now() + kSpinnerTick;
            break;
          case SpacePicker::Action::Kind::kCancelPrepare:
            // This only asks the thread to stop. The receiver is kept, and the loop goes on
            // waiting for the result.
            if (prepare_cancel) prepare_cancel->cancel();
            break;
        }
        break;
      }
    }
  }
}

void handle_space_picker_request(LoopControl& loop, ev::SpacePickerRequest& request) {
  loop.before_picker();
  app::TuiApp& app = loop.app();
  SpacePicker picker(request.spaces, request.current, app.context.space_link.host_channel_available, app.light_theme);
  // The result is examined only after `after_picker` has run, so the main screen is handed back
  // even when the modal failed.
  auto outcome = run_space_picker(loop, picker);
  (void)loop.after_picker();
  if (!outcome) {
    TEVRA_WARN(kSpacePickerLogTarget, "space picker modal failed", log::str("e", outcome.error().to_string()));
    return;
  }
  const Style text = Style{}.set_fg(palette::strong_text(app.light_theme));
  switch (outcome->kind) {
    case SpacePickerOutcome::Kind::kClosed: break;
    case SpacePickerOutcome::Kind::kPlainSelection: loop.send(protocol::cmd::SwitchSpace{outcome->key}); break;
    case SpacePickerOutcome::Kind::kAlreadyCurrent:
      app::push_notice_lines(app,
                             {Line({Span("● ", Style{}.set_fg(palette::success_green(app.light_theme))),
                                    Span("已在该空间 " + clean_one_line(outcome->title), text),
                                    Span(" — 无需切换", Style{}.set_fg(palette::kMuted))})},
                             loop.terminal());
      break;
    // The bundle has only been sent at this point, so the notice speaks of a switch in progress;
    // `handle_space_switch_applied` announces the finished one.
    case SpacePickerOutcome::Kind::kLiveSwitchSent:
      app::push_notice_lines(
          app,
          {Line({Span("● ", Style{}.set_fg(palette::kMuted)),
                 Span("正在完成切换到 " + clean_one_line(outcome->title) + " …", Style{}.set_fg(palette::kMuted))})},
          loop.terminal());
      break;
  }
}

void handle_space_switched(LoopControl& loop, const ev::SpaceSwitched& switched) {
  app::TuiApp& app = loop.app();
  const bool light = app.light_theme;
  const Style text = Style{}.set_fg(palette::strong_text(light));
  // The report function is optional, and a value returned from it is the error text. In that case
  // the warning replaces the success notice.
  if (app.context.report_space_selection) {
    if (auto error = app.context.report_space_selection(switched.space)) {
      TEVRA_WARN(kSpacePickerLogTarget, "failed to emit /space switch to control channel",
                 log::str("key", switched.space), log::str("e", *error));
      app::push_notice_lines(
          app,
          {Line({Span("● ", Style{}.set_fg(palette::warning_orange(light))),
                 Span("空间切换未送达 " + std::string(kHostName) + "：" + clean_one_line(*error), text)})},
          loop.terminal());
      return;
    }
  }
  // The key stands in when the event carries no name.
  const std::string name = switched.space_name.value_or(switched.space);
  app::push_notice_lines(app,
                         {Line({Span("● ", Style{}.set_fg(palette::success_green(light))),
                                Span("已切换空间 " + clean_one_line(name), text),
                                Span(" — 重启 Pavix 后生效", Style{}.set_fg(palette::kMuted))})},
                         loop.terminal());
}

// Brings the UI's own state in line with the new space and session, then announces the switch.
void handle_space_switch_applied(LoopControl& loop, const ev::SpaceSwitchApplied& applied) {
  app::TuiApp& app = loop.app();
  app.context.session_log_path = applied.new_session_path;
  loop.resumed_messages().clear();
  app.context.skill_names.clear();
  app.context.skill_descriptions.clear();
  // Both lists were emptied above and are filled in step, so the same index means the same skill
  // in each.
  for (const auto& [name, description] : applied.skills) {
    app.context.skill_names.push_back(name);
    app.context.skill_descriptions.push_back(description);
  }
  // The old index may point past the end of the new skill list.
  app.slash_selected = 0;
  // An open help panel is built again after the skills were replaced, so that it lists the new
  // ones. The open tab and the measured body size are carried over; its other fields start fresh.
  if (app.help_panel) {
    app::HelpPanel rebuilt = app::build_help_listing(app);
    rebuilt.tab = app.help_panel->tab;
    rebuilt.body_rows = app.help_panel->body_rows;
    rebuilt.body_width = app.help_panel->body_width;
    app.help_panel = std::move(rebuilt);
  }
  app.context.space_key = applied.space;
  const bool light = app.light_theme;
  // An empty name is treated like a missing one, and the key is shown instead.
  const std::string name = applied.space_name && !applied.space_name->empty() ? *applied.space_name : applied.space;
  app::push_notice_lines(
      app,
      {Line({Span("● ", Style{}.set_fg(palette::success_green(light))),
             Span("已切换到空间 " + clean_one_line(name), Style{}.set_fg(palette::strong_text(light))),
             Span(" — 新会话已开始", Style{}.set_fg(palette::kMuted))})},
      loop.terminal());
}

}  // namespace tevra::tui
