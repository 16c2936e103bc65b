/*
 * Lays out and draws one terminal frame from the app state, and writes back to that state what the
 * frame settled. A frame goes to a box that claims the whole of it, to the splash, or to the
 * normal layout, where heights are worked out before the blocks are drawn into their regions. The
 * transcript is windowed by a scroll offset counted from the bottom (full screen) or cut to its
 * live tail (inline). The scroll record, the shown flags and the cached streaming lines live in
 * the app, so one frame depends on the one before.
 */
#include "ui/tui/view.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "ui/term/layout.h"
#include "ui/term/widgets.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/compaction_box.h"
#include "ui/tui/app/completion.h"
#include "ui/tui/app/keys.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/app/transcript_lines.h"
#include "ui/tui/blocks/status_row.h"
#include "ui/tui/blocks/subagent_panel.h"
#include "ui/tui/blocks/todo_panel.h"
#include "ui/tui/blocks/composer_block.h"
#include "ui/tui/render/markdown.h"
#include "ui/tui/render/counts.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

using app::TuiApp;
using term::Rect;

// Regions hold 16-bit sizes: a count above 65535 becomes 65535 instead of wrapping round to a
// small number.
std::uint16_t sat16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }
// A difference below zero becomes 0, so sub16(3, 8) is 0; a plain unsigned subtraction would turn
// a short terminal into a huge height.
std::uint16_t sub16(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
// The sum is formed in size_t before it is clamped, so 65535 + 1 stays 65535.
std::uint16_t add16(std::uint16_t a, std::size_t b) { return sat16(std::size_t{a} + b); }

// ---- the transcript region ----

bool last_cell_is(const TuiApp& app, bool spacer_counts) {
  // back() is undefined on an empty transcript, so that case answers false first. Callers pass
  // false to ask whether streamed text continues an answer, and true to ask whether a blank row is
  // needed, since a spacer already supplies one.
  if (app.cells.empty()) return false;
  const auto& c = app.cells.back();
  return std::holds_alternative<app::cell::AssistantText>(c) ||
         (spacer_counts && std::holds_alternative<app::cell::Spacer>(c));
}

// The rows of the open plan-mode request's box at `width`; 0 without one.
std::size_t plan_mode_rows(const TuiApp& app, std::uint16_t width) {
  // The lines are built just to be counted, so the height reserved for the request comes from the
  // same source as its text.
  return app::plan_mode_request_lines(app, width).size();
}

// The streaming answer, then what lasts only while it runs (a "!" command, a plan-mode request).
const std::vector<term::Line>& live_tail(TuiApp& app, std::uint16_t width, bool continuation,
                                         std::vector<term::Line>& joined) {
  // The result refers either to the cache inside the app or to the caller's `joined`. The caller
  // must keep `joined` alive while it uses the lines, and must not rebuild the stream cache in
  // between.
  const std::vector<term::Line>& stream = streaming_lines(app, sub16(width, 2), continuation);
  std::vector<term::Line> live = app::live_lines(app, width);
  if (live.empty()) return stream;
  // The cached lines are copied, not extended in place: the cache holds the answer alone and is
  // returned again while its key matches.
  joined = stream;
  // The blank row separates the answer from what follows it; without an answer the tail starts
  // directly with the live lines.
  if (!joined.empty()) joined.emplace_back();
  joined.insert(joined.end(), std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
  return joined;
}

void render_transcript_fullscreen(Rect region, term::Buffer& buf, TuiApp& app) {
  const bool continuation = app.assistant_text_started && last_cell_is(app, false);
  std::vector<term::Line> joined;
  const std::vector<term::Line>& stream = live_tail(app, region.width, continuation, joined);
  // Zero lines are requested here because the total alone is needed; the window itself can be
  // placed once n is known.
  const std::size_t cell_lines = app::transcript_window(app, region.width, 0, 0).total;
  const std::size_t gap = !stream.empty() && !last_cell_is(app, true) ? 1 : 0;
  const std::size_t n = cell_lines + gap + stream.size();
  const std::size_t h = region.height;
  const std::size_t largest = n > h ? n - h : 0;
  std::size_t offset = app.scroll_offset;
  if (n > app.transcript_line_count && offset != 0) offset += n - app.transcript_line_count;
  offset = std::min(offset, largest);
  app.scroll_offset = sat16(offset);
  app.scroll_max = sat16(largest);
  // The next frame measures growth against this count, so it is stored before the early return
  // below, even when nothing can be drawn.
  app.transcript_line_count = n;
  app.transcript_height = region.height;
  // Cleared ahead of the early return, so a frame without room for the transcript does not keep
  // the previous frame's answer.
  app.plan_mode_shown = false;
  if (n == 0 || region.empty()) return;
  const std::size_t top = largest - std::min<std::size_t>(app.scroll_offset, largest);
  const std::size_t rows = std::min(h, n - top);
  // The plan-mode request's box ends the live tail: on screen whole when the window reaches the
  // end and holds all of its rows.
  app.plan_mode_shown = app.pending_decision == app::PendingDecision::kPlanMode && top + rows == n &&
                        rows >= plan_mode_rows(app, region.width);
  // Only the rows in view are read from the transcript.
  std::vector<term::Line> shown;
  shown.reserve(rows);
  if (top < cell_lines) {
    // The request stops at the last committed line. With 40 cell lines, a gap of 1, 5 tail lines
    // and 10 rows, top is 36: four lines come from here and the loop below adds the blank row and
    // the five tail lines.
    auto window = app::transcript_window(app, region.width, top, std::min(rows, cell_lines - top));
    for (auto& l : window.lines) shown.push_back(std::move(l));
  }
  // Starting at the larger of the two skips the cell lines already taken, or, when the window
  // begins inside the tail, the tail lines above it. k is then the position counted from the gap.
  for (std::size_t i = std::max(top, cell_lines); i < top + rows; ++i) {
    const std::size_t k = i - cell_lines;
    if (k < gap) {
      shown.emplace_back();
    } else if (k - gap < stream.size()) {
      shown.push_back(stream[k - gap]);
    }
  }
  buf.set_lines(region, shown);
}

// Draws the live tail and none of the committed cells, which have been printed already. When the
// tail is too tall its end is kept, since that is where new text arrives.
void render_transcript_inline(Rect region, term::Buffer& buf, TuiApp& app) {
  app.transcript_height = region.height;
  app.plan_mode_shown = app.pending_decision == app::PendingDecision::kPlanMode &&
                        region.height >= plan_mode_rows(app, region.width);
  // As in full screen: the text goes on the answer printed last, else it is a block of its own,
  // a blank row below what was printed (as it will be when it is committed).
  const bool continuation = app.assistant_text_started && last_cell_is(app, false);
  std::vector<term::Line> joined;
  const std::vector<term::Line>& stream = live_tail(app, region.width, continuation, joined);
  // The height and the plan-mode flag are recorded before this return, so they are current even
  // when there is no text to draw.
  if (stream.empty() || region.empty()) return;
  const std::size_t gap = last_cell_is(app, true) ? 0 : 1;
  const std::size_t rows = std::min<std::size_t>(region.height, stream.size() + gap);
  // `first` is the number of rows cut from the top, counting the blank one. With 5 rows, a gap of
  // 1 and 7 lines it is 3: the blank row and two lines go, and subspan(2) leaves five.
  const std::size_t first = stream.size() + gap - rows;
  // Here the blank row still fits, so the text starts one row lower. This case must leave first,
  // because first - gap would wrap below zero in the subspan.
  if (first == 0 && gap == 1) {
    buf.set_lines(Rect{region.x, static_cast<std::uint16_t>(region.y + 1), region.width, sub16(region.height, 1)},
                  std::span(stream));
    return;
  }
  buf.set_lines(region, std::span(stream).subspan(first - gap));
}

// ---- the bottom pane ----

void render_popup(Rect area, term::Buffer& buf, TuiApp& app, const app::CompletionPopup& popup) {
  if (area.empty() || !app.seams.popup_rows) return;
  // In full screen the popup lies over transcript rows already drawn into the buffer, so they are
  // wiped before the border and rows go on top.
  term::Clear{}.render(area, buf);
  term::Block block;
  block.set_borders(term::borders::kAll).set_border_style(palette::fg(palette::theme_muted(app.light_theme)));
  block.set_padding(term::Padding{1, 1, 0, 0});
  const Rect inner = block.inner(area);
  // Rows are requested for the space inside border and padding; an area too small to have any gets
  // no border either.
  if (inner.empty()) return;
  auto rows = app.seams.popup_rows(app, popup, inner.height, inner.width);
  if (rows.empty()) return;
  block.render(area, buf);
  buf.set_lines(inner, rows);
}

// `free` includes the blank column on either side of the label, so the text gets two less. A path
// that is too wide loses its start, because the last directories tell more. With free = 12,
// "/a/very/long/working/directory" has 10 columns: nine for "directory" and one for the ellipsis.
std::string footer_path_label(std::string_view cwd, std::size_t free) {
  // Returning here also keeps the unsigned free - 2 from wrapping.
  if (free <= 2) return {};
  const std::size_t budget = free - 2;
  if (base::display_width(cwd) <= budget) return std::string(cwd);
  if (budget == 1) return "…";
  // The longest tail that fits budget - 1 columns.
  std::size_t start = cwd.size();
  std::size_t width = 0;
  // Walks back one code point at a time: bytes of the form 10xxxxxx continue a UTF-8 sequence, so
  // the cut cannot land inside a character. Widths are summed in columns, as a wide character
  // takes two.
  while (start > 0) {
    std::size_t prev = start - 1;
    while (prev > 0 && (static_cast<unsigned char>(cwd[prev]) & 0xC0) == 0x80) --prev;
    const std::size_t w = base::display_width(cwd.substr(prev, start - prev));
    if (width + w > budget - 1) break;
    width += w;
    start = prev;
  }
  return "…" + std::string(cwd.substr(start));
}

void render_footer_row(Rect row, term::Buffer& buf, const TuiApp& app) {
  if (row.empty()) return;
  const std::string cwd = clean_one_line(app.context.working_dir.string());
  const std::string ctx = " Ctx: " + compact_count(app.context_tokens) + " ";
  std::string branch, changes;
  if (app.seams.git_info) {
    if (auto g = app.seams.git_info(app.context.working_dir.string())) {
      branch = " ⎇ " + clean_one_line(g->branch) + " ";
      changes = " (+" + std::to_string(g->added) + ",-" + std::to_string(g->removed) + ") ";
    }
  }
  const std::size_t used = base::display_width(ctx) + base::display_width(branch) + base::display_width(changes);
  // The path is the part that gives way: it gets what the counter and the git fields leave, and 0
  // when they alone fill the row.
  const std::size_t free = row.width > used ? row.width - used : 0;
  const term::Style indigo = term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kAccentIndigo);
  const term::Style green = term::Style{}.set_fg(term::colors::kWhite).set_bg(palette::kFooterGreen);
  term::Line line;
  line.spans.emplace_back(" " + footer_path_label(cwd, free) + " ", indigo);
  line.spans.emplace_back(ctx, green);
  // Both git strings are set together and the branch text includes its own blanks, so testing one
  // covers the pair, even for an empty branch name.
  if (!branch.empty()) {
    line.spans.emplace_back(branch, indigo);
    line.spans.emplace_back(changes, green);
  }
  buf.set_line(row.x, row.y, line, row.width);
}

}  // namespace

// ---- public ----

std::uint16_t popup_height(TuiApp& app, std::optional<app::CompletionPopup>* out) {
  if (!app.seams.popup_rows) return 0;
  auto popup = app::current_completion(app);
  if (!popup || popup->items.empty()) return 0;
  // The two kinds of popup have separate dismissal flags, so closing one leaves the other able to
  // open.
  const bool dismissed = popup->kind == app::CompletionPopup::Kind::kAt ? app.at_popup_dismissed
                                                                        : app.slash_popup_dismissed;
  if (dismissed) return 0;
  // Eight items at most plus the two border rows: 3 items give 5 rows, 9 items give 10. `out` is
  // written just for a nonzero height.
  const auto h = static_cast<std::uint16_t>(std::min<std::size_t>(popup->items.size(), 8) + 2);
  if (out) *out = std::move(popup);
  return h;
}

std::uint16_t bottom_pane_height(const TuiApp& app, Rect area) {
  if (const app::Box* box = app::pane_owner(app)) return box->rows(app, area);
  return add16(composer_box_rows(app, area.width, area.height), composer_extra_rows(app));
}

BottomPaneLayout compute_bottom_pane_layout(Rect area, TuiApp& app, bool footer_row) {
  using term::Constraint;
  const std::uint16_t subagent_rows = subagent_panel_rows(app, area.width);
  std::uint16_t todo_rows = todo_panel_rows(app, area.width);
  if (todo_rows > 0) todo_rows = std::min(todo_rows, std::max<std::uint16_t>(sub16(area.height, 8), 1));
  std::uint16_t pane = bottom_pane_height(app, area);
  bool footer = footer_row;
  if (footer_row) pane = add16(pane, 1);
  // In full screen the popup is laid over the transcript, so it reserves nothing; inline it needs
  // rows of its own.
  const std::uint16_t popup = footer_row ? 0 : popup_height(app);
  std::uint16_t gap = 1, subagents = subagent_rows, status = status_rows(app, area);
  std::uint16_t todo = todo_rows > 0 ? todo_rows : 1, margin = 1;
  // The plan-mode request is drawn at the foot of the transcript: it needs that many rows there.
  const std::size_t fill = app::pane_owner(app) == nullptr ? plan_mode_rows(app, area.width) : 0;
  if (app::pane_owner(app) != nullptr || fill > 0) {
    // What the user decides in must not lose rows to blank ones: the box takes them, down to the
    // footer's, before it would shed any of its own.
    const auto total = [&] { return fill + gap + subagents + status + todo + pane + popup + margin; };
    for (std::uint16_t* part : {&margin, &gap, &todo, &subagents, &status}) {
      if (total() <= area.height) break;
      const std::size_t over = total() - area.height;
      *part = static_cast<std::uint16_t>(*part > over ? *part - over : 0);
    }
    // The footer's row is part of the pane, so both change together; otherwise render_footer would
    // still take a row from the box.
    if (footer && total() > area.height) {
      footer = false;
      pane = sub16(pane, 1);
    }
  }
  // The transcript's fill takes what the fixed lengths leave. The order here fixes the indexes
  // read below; r[1] is the gap and is not stored.
  std::vector<Constraint> cs = {Constraint::fill(),         Constraint::length(gap),   Constraint::length(subagents),
                                Constraint::length(status), Constraint::length(todo),  Constraint::length(pane),
                                Constraint::length(popup),  Constraint::length(margin)};
  const auto r = term::split(area, term::Direction::kVertical, cs);
  BottomPaneLayout l;
  l.transcript = r[0];
  l.subagents = r[2];
  l.status = r[3];
  // A spacer row is reported with height 0, so render_frame does not draw a panel into it.
  l.todo = todo_rows > 0 ? r[4] : Rect{r[4].x, r[4].y, r[4].width, 0};
  l.bottom_pane = r[5];
  l.popup = r[6];
  l.bottom_margin = r[7];
  l.footer = footer;
  // The flag is true just when the compaction box owns the status row and the layout granted it
  // its full height, not merely when it is open.
  app.compaction_shown = app::drawn_box(app, app::BoxPlace::kStatusRow) == &app::kCompactionBox &&
                         l.status.height >= status_rows(app, area) && l.status.width > 0;
  return l;
}

Rect inset_area(Rect area, bool fullscreen) {
  // The width test also protects the subtraction: 40 columns become 36 starting at column 2, while
  // 39 stay untouched.
  if (fullscreen && area.width >= 40)
    return Rect{static_cast<std::uint16_t>(area.x + 2), area.y, static_cast<std::uint16_t>(area.width - 4),
                area.height};
  return area;
}

void render_bottom_blocks(Rect area, term::Frame& frame, TuiApp& app, bool overlay) {
  if (area.empty()) return;
  term::Buffer& buf = frame.buffer();
  // A box that owns the pane replaces the composer and handles the frame itself, so the composer's
  // cursor is not set.
  if (const app::Box* box = app::pane_owner(app)) return box->draw(area, frame, app);
  if (auto cursor = render_composer_block(area, buf, app, overlay)) frame.set_cursor_position(*cursor);
}

void render_footer(Rect area, term::Frame& frame, TuiApp& app, bool overlay, bool footer) {
  if (area.empty()) return;
  // Below three rows the footer is dropped and the composer or box gets the whole area.
  if (!footer || area.height < 3) return render_bottom_blocks(area, frame, app, overlay);
  render_bottom_blocks(Rect{area.x, area.y, area.width, static_cast<std::uint16_t>(area.height - 1)}, frame, app,
                       overlay);
  render_footer_row(Rect{area.x, static_cast<std::uint16_t>(area.bottom() - 1), area.width, 1}, frame.buffer(), app);
}

void render_frame(term::Frame& frame, TuiApp& app, bool fullscreen) {
  term::Buffer& buf = frame.buffer();
  const Rect area = inset_area(frame.area(), fullscreen);
  if (area.empty()) return;
  const bool overlay = app::overlay_open(app);

  // Such a box covers the frame, so the function ends before any layout and the scroll record
  // stays as it was.
  if (const app::Box* box = app::drawn_box(app, app::BoxPlace::kFrame)) return box->draw(area, frame, app);

  // The splash has no status row, so a pending exit confirmation takes the normal layout: a
  // first Ctrl+C on a fresh screen must say that a second one exits. An open box (the effort
  // picker lives in the status row) does too.
  const bool splash = fullscreen && !overlay && app::pane_owner(app) == nullptr &&
                      app.pending_decision == app::PendingDecision::kNone && app.stream_text.empty() && !app.busy &&
                      app.activity.kind == app::Activity::Kind::kIdle && app.cells.size() == 1 &&
                      std::holds_alternative<app::cell::Welcome>(app.cells.front()) && !ctrl_c_pending(app);
  if (splash) {
    const std::uint16_t c = composer_box_rows(app, area.width, area.height);
    const std::uint16_t pane = add16(add16(c, composer_extra_rows(app)), 1);
    // s counts the rows above the pane after one row of bottom margin. At height 24 with a pane of
    // 4 it is 19; without a popup, nine welcome lines then start 5 rows down, at (19 - 9) / 2.
    const std::uint16_t s = sub16(sub16(area.height, 1), pane);
    std::optional<app::CompletionPopup> popup;
    const std::uint16_t p = popup_height(app, &popup);
    const std::vector<term::Line> welcome = app::build_transcript_lines(app, area.width);
    std::uint16_t f = sub16(s, p);
    if (p < s && !welcome.empty()) {
      const std::size_t n = welcome.size();
      const auto y = static_cast<std::uint16_t>(area.y + (f > n ? (f - n) / 2 : 0));
      buf.set_lines(Rect{area.x, y, area.width, sat16(std::min<std::size_t>(f, n))}, welcome);
    }
    if (p > 0 && popup)
      render_popup(Rect{area.x, static_cast<std::uint16_t>(area.y + f), area.width, p}, buf, app, *popup);
    // On a terminal shorter than the pane s is 0, and the minimum keeps the pane's rectangle
    // inside the area.
    render_footer(
        Rect{area.x, static_cast<std::uint16_t>(area.y + s), area.width, std::min(sub16(area.height, s), pane)}, frame,
        app, overlay);
    return;
  }

  const BottomPaneLayout l = compute_bottom_pane_layout(area, app, fullscreen);
  if (fullscreen) {
    render_footer(l.bottom_pane, frame, app, overlay, l.footer);
  } else {
    render_bottom_blocks(l.bottom_pane, frame, app, overlay);
  }
  if (!l.subagents.empty()) render_subagent_panel(l.subagents, buf, app);
  if (!l.todo.empty()) render_todo_panel(l.todo, buf, app);
  render_status_row(l.status, frame, app);
  if (fullscreen) {
    render_transcript_fullscreen(l.transcript, buf, app);
  } else {
    render_transcript_inline(l.transcript, buf, app);
  }
  // Drawn after the transcript, which would otherwise paint over it in full screen.
  std::optional<app::CompletionPopup> popup;
  const std::uint16_t p = popup_height(app, &popup);
  if (p > 0 && popup) {
    if (fullscreen) {
      // The popup sits directly on top of the pane. If fewer rows are free it starts at 0 and
      // shrinks: with the pane at row 6 and p = 10 it gets 6 rows.
      const std::uint16_t y = sub16(l.bottom_pane.y, p);
      render_popup(Rect{l.bottom_pane.x, y, l.bottom_pane.width, sub16(l.bottom_pane.y, y)}, buf, app, *popup);
    } else {
      render_popup(l.popup, buf, app, *popup);
    }
  }
}

const std::vector<term::Line>& streaming_lines(TuiApp& app, std::uint16_t w, bool continuation) {
  auto& cache = app.stream_lines_cache;
  // The key holds everything answer_lines is given, so a hit cannot return lines wrapped for
  // another width or coloured for another theme. The reference returned stays valid until a call
  // with a different key replaces the entry.
  if (cache && cache->width == w && cache->continuation == continuation && cache->light == app.light_theme &&
      cache->text == app.stream_text) {
    return cache->lines;
  }
  TuiApp::StreamLinesCache fresh;
  fresh.text = app.stream_text;
  fresh.width = w;
  fresh.continuation = continuation;
  fresh.light = app.light_theme;
  if (!app.stream_text.empty()) fresh.lines = app::answer_lines(app.stream_text, w, continuation, app.light_theme);
  cache = std::move(fresh);
  return cache->lines;
}

}  // namespace tevra::tui
