/*
 * Draws the MCP panel's views, turns list keys into steps and runs the browser sign-in. A request
 * from the main loop becomes a panel over the servers in its snapshot. One loop draws it, waits
 * for an event and passes each key to the panel, whose step keeps it open, closes it or starts a
 * sign-in. The sign-in has its own loop over the flow's reply, the terminal and a timer. Both
 * loops share the panel's auth state, which decides the view drawn, so it has to be reset before
 * the list can show again.
 */
#include "ui/tui/modals/mcp_panel_modal.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "core/async/join_thread.h"
#include "core/async/oneshot.h"
#include "core/log/log.h"
#include "ui/tui/app/event_pump.h"
#include "ui/tui/modals/modal_screen.h"
#include "ui/tui/palette/palette.h"
#include "core/base/saturating.h"
#include "core/log/targets.h"
#include "ui/tui/render/text.h"
#include "ui/tui/modals/loop_control.h"
#include "ui/tui/render/counts.h"

namespace tevra::tui {
namespace {

using protocol::McpServerRow;
using protocol::McpServerRowStatus;
using term::KeyCode;
using term::Line;
using term::Span;
using term::Style;

constexpr std::string_view kMcpPanelLogTarget = log::targets::kUiTuiMcpPanelModal;
// How long the sign-in view goes without a wake before it asks for progress and redraws.
constexpr std::chrono::milliseconds kProgressTick{200};

struct StatusLook {
  const char* glyph;
  const char* label;
  term::Color color;
};
// kFailed leaves the switch for the last return, which also catches a value outside the
// enumerators, so a look always comes back.
StatusLook look_of(McpServerRowStatus s) {
  switch (s) {
    case McpServerRowStatus::kConnected: return {"✔", "connected", palette::kGreen};
    case McpServerRowStatus::kNeedsAuth: return {"△", "needs authentication", palette::kAmber};
    case McpServerRowStatus::kStarting: return {"…", "still starting", palette::kAmber};
    case McpServerRowStatus::kFailed: break;
  }
  return {"✘", "failed", palette::kOrange};
}

void put_line(term::Buffer& buf, const term::Rect& area, std::uint16_t y, Line line) {
  // Only the lower edge is checked: in an area one row high the title is drawn and the subtitle
  // dropped.
  if (y >= area.bottom()) return;
  buf.set_line(area.x, y, line, area.width);
}

// `text` wrapped by character to `width` columns (at least 1), one line per piece.
void put_wrapped(term::Buffer& buf, const term::Rect& body, std::uint16_t& y, std::string_view text,
                 const Style& style) {
  const std::size_t w = std::max<std::size_t>(1, body.width);
  for (const LineRange& r : wrap_to_width(text, w)) {
    // Pieces that find no row are dropped. `y` is the caller's own counter and ends on the row
    // after the last piece drawn.
    if (y >= body.bottom()) return;
    buf.set_line(body.x, y++, Line(std::string(text.substr(r.start, r.end - r.start)), style), body.width);
  }
}

bool is_press(const term::KeyEvent& k) { return k.kind == term::KeyEventKind::kPress; }
// Control must be the only modifier here, so Ctrl+Shift+C does not match, while handle_key takes
// it.
bool is_ctrl_c_exactly(const term::KeyEvent& k) {
  return k.code == KeyCode::kChar && (k.ch == 'c' || k.ch == 'C') && k.modifiers == term::keymod::kControl;
}

}  // namespace

std::string mcp_server_count_text(std::size_t n) { return n == 1 ? "1 server" : std::to_string(n) + " servers"; }
std::string mcp_tool_count_text(std::uint64_t n) { return n == 1 ? "1 tool" : std::to_string(n) + " tools"; }

std::string mcp_sign_in_refusal_text(const app::McpSignInRefusal& refusal) {
  switch (refusal.kind) {
    // The detail goes in as it came; render_failed cleans the whole message when it draws it.
    case app::McpSignInRefusal::Kind::kConfigUnreadable: return "failed to read MCP config: " + refusal.detail;
    case app::McpSignInRefusal::Kind::kServerNotFound: break;
  }
  return "server not found in MCP config";
}

// ---- drawing ----

void McpPanel::clamp() { (void)clamp_list_offset(selected_, offset_, rows_.size(), std::max<std::size_t>(page_, 1)); }

// Besides drawing, this measures the page that the paging keys and clamp() use, so a frame has to
// be drawn before PageUp and PageDown move by a real page.
void McpPanel::render(term::Frame& frame) {
  const term::Rect area = frame.area();
  if (area.width == 0 || area.height == 0) return;
  // Title, subtitle and footer take three rows: a height of 8 leaves 5 for the body, rows 2 to 6,
  // with the footer on row 7. At 3 or less the body has no rows.
  const std::uint16_t body_h = area.height > 3 ? static_cast<std::uint16_t>(area.height - 3) : 0;
  const term::Rect body{area.x, static_cast<std::uint16_t>(area.y + 2), area.width, body_h};
  // Stays at least 1 even without body rows, so that the paging keys still move the selection.
  page_ = std::max<std::size_t>(1, body_h);
  switch (auth_.kind) {
    case McpAuthState::Kind::kIdle: render_list(frame, body); break;
    case McpAuthState::Kind::kAuthenticating: render_auth(frame, body); break;
    case McpAuthState::Kind::kSignInFailed: render_failed(frame, body); break;
  }
}

void McpPanel::render_list(term::Frame& frame, term::Rect body) {
  const term::Rect area = frame.area();
  term::Buffer& buf = frame.buffer();
  const std::size_t w = area.width;
  put_line(buf, area, area.y,
           Line(truncate_to_width_ellipsis("Manage MCP servers", w), Style{}.add(term::mods::kBold)));
  put_line(buf, area, static_cast<std::uint16_t>(area.y + 1),
           Line(truncate_to_width_ellipsis(mcp_server_count_text(rows_.size()), w), palette::dim()));
  // The index is bounded here because clamp() runs only further down.
  const bool needs_auth = !rows_.empty() &&
                          rows_[std::min(selected_, rows_.size() - 1)].status == McpServerRowStatus::kNeedsAuth;
  // In a single row the footer would replace the title. With two rows it lands on the subtitle's
  // row.
  if (area.height >= 2) {
    put_line(
        buf, area, static_cast<std::uint16_t>(area.bottom() - 1),
        Line(truncate_to_width_ellipsis(needs_auth ? "↑/↓ 导航 · Enter 认证 · Esc 关闭" : "↑/↓ 导航 · Esc 关闭", w),
             palette::dim()));
  }
  if (rows_.empty()) {
    draw_centred_line(buf, body, Line("No MCP servers configured", palette::dim()));
    return;
  }
  // The page may have changed since the last key, for example after a resize, so the offset is
  // fitted again before rows are picked from it.
  clamp();
  std::uint16_t y = body.y;
  const std::size_t bw = body.width;
  // The page is at least 1 even when the body has no rows, so the check on `y` is needed as well.
  for (std::size_t i = offset_; i < std::min(rows_.size(), offset_ + page_) && y < body.bottom(); ++i) {
    const McpServerRow& row = rows_[i];
    const bool sel = i == selected_;
    const Style lead = sel ? Style{}.set_fg(palette::kAmber).add(term::mods::kBold) : Style{};
    const StatusLook look = look_of(row.status);
    const Style status = Style{}.set_fg(look.color);
    // The name gets the body width less 36 columns, but no fewer than 8: 44 at a width of 80, and
    // 8 at a width of 40, where the subtraction gives only 4. Names and details are cleaned first,
    // so that an escape sequence in them is not drawn.
    std::vector<Span> spans{Span(sel ? "▶ " : "  ", lead),
                            Span(truncate_to_width_ellipsis(clean_one_line(row.name),
                                                            std::max<std::size_t>(8, base::saturating_sub(bw, 36))),
                                 lead),
                            Span("  "),
                            Span(std::string(look.glyph) + " ", status),
                            Span(look.label, status),
                            Span("  ·  ", palette::dim()),
                            Span(mcp_tool_count_text(row.tool_count), palette::dim())};
    if (row.detail) {
      std::size_t fixed = 0;
      for (const Span& s : spans) fixed += s.width();
      // The 5 is the width of the separator before the detail. For "docs" needing authentication
      // with 0 tools the spans take 42 columns: a width of 55 leaves 8 and the detail shows, 54
      // leaves 7 and it is left out. The saturating subtraction gives 0 instead of wrapping on a
      // narrow screen.
      const std::size_t room = base::saturating_sub(bw, fixed + 5);
      if (room > 7) {
        spans.emplace_back("  ·  ", palette::dim());
        spans.emplace_back(truncate_to_width_ellipsis(clean_one_line(*row.detail), room), palette::dim());
      }
    }
    buf.set_line(body.x, y++, Line(std::move(spans)), body.width);
  }
}

void McpPanel::render_auth(term::Frame& frame, term::Rect body) {
  const term::Rect area = frame.area();
  term::Buffer& buf = frame.buffer();
  const std::size_t w = area.width;
  const Style amber = Style{}.set_fg(palette::kAmber);
  put_line(buf, area, area.y,
           Line(truncate_to_width_ellipsis("Authenticating " + clean_one_line(auth_.server), w),
                Style{}.add(term::mods::kBold)));
  // `browser_opened` says something only once there is a URL, so the URL is tested first.
  const char* subtitle = !auth_.url             ? "Opening browser…"
                         : auth_.browser_opened ? "Opened browser — waiting for authorization"
                                                : "Couldn't open a browser — open the URL below (copied to clipboard)";
  put_line(buf, area, static_cast<std::uint16_t>(area.y + 1), Line(truncate_to_width_ellipsis(subtitle, w), amber));
  if (area.height >= 2)
    put_line(buf, area, static_cast<std::uint16_t>(area.bottom() - 1), Line("Esc 取消", palette::dim()));
  std::uint16_t y = body.y;
  if (y < body.bottom())
    buf.set_line(body.x, y++, Line("Waiting for authorization in your browser…", palette::dim()), body.width);
  // Leaves a blank row. `y` may now be past the body, which is why the drawing below checks it
  // again.
  ++y;
  if (auth_.url && !auth_.browser_opened) {
    if (y < body.bottom()) buf.set_line(body.x, y++, Line("Authorization URL:", palette::dim()), body.width);
    // Wrapped, not shortened, because the user has to open the whole URL: 42 characters at a width
    // of 20 become rows of 20, 20 and 2.
    put_wrapped(buf, body, y, clean_one_line(*auth_.url), Style{}.set_fg(term::colors::kCyan));
  }
}

void McpPanel::render_failed(term::Frame& frame, term::Rect body) {
  const term::Rect area = frame.area();
  term::Buffer& buf = frame.buffer();
  const std::size_t w = area.width;
  const Style orange = Style{}.set_fg(palette::kOrange);
  put_line(buf, area, area.y,
           Line(truncate_to_width_ellipsis("Authentication failed: " + clean_one_line(auth_.server), w),
                Style{}.set_fg(palette::kOrange).add(term::mods::kBold)));
  put_line(buf, area, static_cast<std::uint16_t>(area.y + 1),
           Line(truncate_to_width_ellipsis("the server's authorization did not complete", w), palette::dim()));
  if (area.height >= 2)
    put_line(buf, area, static_cast<std::uint16_t>(area.bottom() - 1), Line("按任意键返回", palette::dim()));
  std::uint16_t y = body.y;
  put_wrapped(buf, body, y, clean_one_line(auth_.message), orange);
}

// ---- keys ----

McpPanel::Step McpPanel::handle_key(const term::KeyEvent& key) {
  if (!is_press(key)) return Step::kStay;
  // Tested before the modifier filter below, which would otherwise swallow it. Other modifiers may
  // be held too, so Ctrl+Shift+C also closes.
  if (key.code == KeyCode::kChar && (key.ch == 'c' || key.ch == 'C') && (key.modifiers & term::keymod::kControl)) {
    return Step::kClose;
  }
  // Any other key with a modifier is ignored: Alt+Down does not move and Shift+Esc does not close.
  if (key.modifiers != term::keymod::kNone) return Step::kStay;
  const std::size_t count = rows_.size();
  const std::size_t page = std::max<std::size_t>(page_, 1);
  const bool up = key.code == KeyCode::kUp || (key.code == KeyCode::kChar && key.ch == 'k');
  const bool down = key.code == KeyCode::kDown || (key.code == KeyCode::kChar && key.ch == 'j');
  // With no rows, `count - 1` in the Up branch would wrap round to a huge index.
  if ((up || down) && count == 0) {
    selected_ = 0;
    offset_ = 0;
    return Step::kStay;
  }
  if (up) {
    // Up and Down wrap round: with 10 rows, Up from 0 goes to 9 and Down from 9 to 0.
    selected_ = selected_ == 0 ? count - 1 : selected_ - 1;
  } else if (down) {
    selected_ = selected_ + 1 >= count ? 0 : selected_ + 1;
  } else if (key.code == KeyCode::kHome) {
    selected_ = 0;
  } else if (key.code == KeyCode::kEnd) {
    selected_ = count == 0 ? 0 : count - 1;
  } else if (key.code == KeyCode::kPageUp) {
    // Paging stops at the ends instead of wrapping: with 10 rows and a page of 4, PageUp goes from
    // 9 to 5, 1 and 0, and PageDown from 0 to 4, 8 and 9.
    selected_ = selected_ > page ? selected_ - page : 0;
  } else if (key.code == KeyCode::kPageDown) {
    selected_ = count == 0 ? 0 : std::min(selected_ + page, count - 1);
  } else if (key.code == KeyCode::kEnter) {
    // kSignIn is returned only with a valid selection; run_mcp_panel and sign_in index the rows by
    // it without checking again.
    if (count > 0 && rows_[selected_].status == McpServerRowStatus::kNeedsAuth) return Step::kSignIn;
    return Step::kStay;
  } else if (key.code == KeyCode::kEsc || (key.code == KeyCode::kChar && key.ch == 'q')) {
    return Step::kClose;
  } else {
    return Step::kStay;
  }
  clamp();
  return Step::kStay;
}

// ---- running it ----

namespace {

using SignInResult = std::expected<void, std::string>;

// kBackToList covers both a cancelled sign-in and a failure the user has seen; kClose ends the
// whole panel.
enum class SignInEnd : std::uint8_t { kBackToList, kSignedIn, kClose };

// Copies what the sign-in reported into the panel when the URL is new.
void take_progress(McpAuthState& auth, const app::McpSignIn& sign) {
  if (!sign.progress) return;
  // Called on the panel's thread while the flow may be running on its own, so `progress` has to
  // allow that.
  app::McpSignInProgress progress = sign.progress();
  // The browser flag is taken only together with a new URL; while the URL stays the same, the view
  // keeps the flag it has.
  if (progress.url && progress.url != auth.url) {
    auth.url = std::move(progress.url);
    auth.browser_opened = progress.browser_opened;
  }
}

// The failure view until a key (or the end of input); then the list again.
std::expected<void, term::TermError> show_failure(ModalScreen& screen, McpPanel& panel) {
  auto draw = [&] { return screen.draw([&](term::Frame& f) { panel.render(f); }); };
  auto next = [&]() -> std::optional<term::Event> {
    for (;;) {
      ModalWake wake = screen.wait({}, std::chrono::milliseconds(1000));
      if (wake.kind == ModalWake::Kind::kEvent) return std::move(wake.event);
      // No event means that input is over; a timeout just waits again.
      if (wake.kind == ModalWake::Kind::kEnd || wake.kind == ModalWake::Kind::kClose) return std::nullopt;
    }
  };
  auto waited = app::panel_message_wait(draw, next);
  // Reset even when the wait failed; otherwise the next render would show the failure again
  // instead of the list.
  panel.auth() = McpAuthState{};
  return waited;
}

// Needs a valid selection. Once the flow's thread has started, each return joins it first, so no
// flow outlives its view.
std::expected<SignInEnd, term::TermError> sign_in(ModalScreen& screen, McpPanel& panel, const app::McpSignInLink& link,
                                                  std::mt19937& rng) {
  const std::string name = panel.rows()[panel.selected()].name;
  // Blocks in the failure view until it is dismissed. A failed sign-in is thus a normal end, and
  // only a terminal error is returned as an error.
  auto failed = [&](std::string message) -> std::expected<SignInEnd, term::TermError> {
    panel.auth() = McpAuthState{McpAuthState::Kind::kSignInFailed, name, std::nullopt, false, std::move(message)};
    if (auto r = show_failure(screen, panel); !r) return std::unexpected(r.error());
    return SignInEnd::kBackToList;
  };
  // A link without `prepare` is answered like a server that is not in the config.
  auto prepared = link.prepare ? link.prepare(name)
                               : std::expected<app::McpSignIn, app::McpSignInRefusal>(std::unexpected(
                                     app::McpSignInRefusal{app::McpSignInRefusal::Kind::kServerNotFound, {}}));
  if (!prepared) return failed(mcp_sign_in_refusal_text(prepared.error()));
  const app::McpSignIn& sign = *prepared;

  panel.auth() = McpAuthState{McpAuthState::Kind::kAuthenticating, name, std::nullopt, false, {}};
  auto draw = [&] { return screen.draw([&](term::Frame& f) { panel.render(f); }); };
  // Drawn before the thread starts, so the view is up without waiting for the first tick, and an
  // error here has no flow to stop.
  if (auto r = draw(); !r) return std::unexpected(r.error());

  async::CancelToken cancel;
  async::OneShot<SignInResult> reply;
  // The thread owns the sender and copies of `run` and the token. An empty `run` is answered with
  // an error, since calling an empty std::function throws.
  async::JoinThread flow("mcp-oauth-ui", [tx = std::move(reply.sender), run = sign.run, cancel]() mutable {
    SignInResult r = run ? run(cancel) : SignInResult(std::unexpected(std::string("no sign-in")));
    (void)tx.send(std::move(r));
  });
  // Cancels the flow and waits for it; its result no longer matters.
  auto abandon = [&] {
    // Cancelling has to come first: the receive and the join below block until the flow ends.
    cancel.cancel();
    (void)reply.receiver.recv();
    flow.join();
  };

  auto timer_at = std::chrono::steady_clock::now() + kProgressTick;
  const async::Waitable* sources[] = {&reply.receiver};
  for (;;) {
    // A new draw each turn varies what is looked at first, so that a source that is ready all the
    // time does not always win over the others.
    const int first = static_cast<int>(rng() % 3);  // 0 flow, 1 timer, 2 terminal
    const auto now = std::chrono::steady_clock::now();
    const bool timer_due = now >= timer_at;
    ModalWake wake;
    // A due tick that was drawn first is taken without looking at the flow or the terminal.
    if (first == 1 && timer_due) {
      wake.kind = ModalWake::Kind::kTimeout;
    } else {
      // An overdue timer gives a negative rest, raised to 0 below: 30 ms late means a wait of 0
      // ms, not -30.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer_at - now);
      wake = screen.wait(sources, std::max(left, std::chrono::milliseconds(0)), first == 2);
    }
    switch (wake.kind) {
      case ModalWake::Kind::kSource: {
        auto result = reply.receiver.try_recv();
        flow.join();
        // The reply can be ready without holding a value; this is reported as a failure of its
        // own.
        if (!result) return failed("the sign-in ended without a result");
        if (*result) {
          panel.auth() = McpAuthState{};
          return SignInEnd::kSignedIn;
        }
        if (cancel.is_cancelled()) {
          panel.auth() = McpAuthState{};
          return SignInEnd::kBackToList;
        }
        return failed(result->error());
      }
      // With input over there is nobody left to go back to the list for, so the flow is stopped
      // and the panel closes.
      case ModalWake::Kind::kEnd:
      case ModalWake::Kind::kClose:
        abandon();
        panel.auth() = McpAuthState{};
        return SignInEnd::kClose;
      case ModalWake::Kind::kEvent: {
        const auto* key = std::get_if<term::KeyEvent>(&*wake.event);
        // Esc or Ctrl+C only stops the sign-in here and returns to the list, whereas in the list
        // they close the panel.
        if (key && is_press(*key) &&
            ((key->code == KeyCode::kEsc && term::no_modifiers(*key)) || is_ctrl_c_exactly(*key))) {
          abandon();
          panel.auth() = McpAuthState{};
          return SignInEnd::kBackToList;
        }
        // Any other event, such as another key, refreshes the view just as a tick does.
        [[fallthrough]];
      }
      case ModalWake::Kind::kTimeout:
        take_progress(panel.auth(), sign);
        if (auto r = draw(); !r) {
          abandon();
          return std::unexpected(r.error());
        }
        // Counted from after the draw, so slow drawing does not pile up ticks. Events that redraw
        // push the next tick back as well.
        timer_at = std::chrono::steady_clock::now() + kProgressTick;
        break;
    }
  }
}

}  // namespace

// An empty optional is a normal close without a sign-in; the error side is kept for the terminal
// failing.
std::expected<std::optional<std::string>, term::TermError> run_mcp_panel(LoopControl& loop, McpPanel& panel,
                                                                         const app::McpSignInLink& link) {
  ModalScreen screen(loop);
  if (auto r = screen.open(); !r) return std::unexpected(r.error());
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    if (auto r = screen.draw([&](term::Frame& f) { panel.render(f); }); !r) return std::unexpected(r.error());
    ModalWake wake = screen.wait({}, std::chrono::milliseconds(1000));
    if (wake.kind == ModalWake::Kind::kEnd || wake.kind == ModalWake::Kind::kClose) return std::nullopt;
    // A timeout only leads to another draw at the top of the loop, as does an event that is not a
    // key.
    if (wake.kind != ModalWake::Kind::kEvent) continue;
    const auto* key = std::get_if<term::KeyEvent>(&*wake.event);
    if (!key) continue;
    switch (panel.handle_key(*key)) {
      case McpPanel::Step::kStay: break;
      case McpPanel::Step::kClose: return std::nullopt;
      case McpPanel::Step::kSignIn: {
        const std::string name = panel.rows()[panel.selected()].name;
        auto end = sign_in(screen, panel, link, rng);
        if (!end) return std::unexpected(end.error());
        // Success ends the panel at once, leaving the reconnect to the caller.
        if (*end == SignInEnd::kSignedIn) return name;
        if (*end == SignInEnd::kClose) return std::nullopt;
        // The selection is untouched by the sign-in, so the list comes back on the same server.
        break;
      }
    }
  }
}

// Takes the rows out of the request, so the caller must not read its server list afterwards.
void handle_mcp_picker_request(LoopControl& loop, protocol::ev::McpPickerRequest& request) {
  loop.before_picker();
  McpPanel panel(std::move(request.snapshot.servers));
  auto outcome = run_mcp_panel(loop, panel, loop.app().context.mcp_sign_in);
  // A failed panel is logged and then treated as closed without a sign-in, so that after_picker()
  // below still runs for the before_picker() above.
  if (!outcome) {
    TEVRA_WARN(kMcpPanelLogTarget, "mcp panel modal failed", log::str("e", outcome.error().to_string()));
    outcome = std::optional<std::string>();
  }
  // The outer optional is the panel's result and the inner value the server's name; without a
  // sign-in nothing is sent.
  if (*outcome) loop.send(protocol::cmd::ReconnectMcpServer{**outcome});
  (void)loop.after_picker();
}

}  // namespace tevra::tui
