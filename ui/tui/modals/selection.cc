/*
 * Turns mouse events into a text selection over the last drawn frame and copies its text on
 * release. A left press sets the anchor and both end points in `app.selection`, repeated presses
 * pick a word or a row, a drag moves the end points, and a release reads the text between them.
 * The steps are tied together by the selection's state: while it is kNone, a drag or a release
 * changes nothing. The wheel drops the selection and scrolls by all the notches queued so far.
 */
#include "ui/tui/modals/selection.h"

#include <utf8proc.h>

#include <algorithm>
#include <limits>

#include "core/base/utf8.h"
#include "ui/term/tty.h"
#include "ui/tui/modals/clipboard.h"

namespace tevra::tui {

namespace {

using app::Selection;

// Strict reading order, row before column: {9,2} comes before {5,3}, and equal positions are not
// before each other.
bool before(term::Position p, term::Position q) { return p.y < q.y || (p.y == q.y && p.x < q.x); }

// ASCII is settled by the explicit list, so the Unicode categories are consulted from U+0080 up.
bool word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           std::u32string_view(U"-./:@_~").find(c) != std::u32string_view::npos;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

SelectionSpan cell_span(std::uint16_t column, std::uint16_t row) { return {{column, row}, {column, row}}; }

}  // namespace

// A drag up or to the left leaves `b` before `a`. The swap is made in the returned span, so the
// live selection still knows which end follows the pointer.
SelectionSpan normalize_selection(const Selection& selection) {
  if (before(selection.b, selection.a)) return {selection.b, selection.a};
  return {selection.a, selection.b};
}

std::vector<std::pair<std::uint16_t, std::string>> buffer_row_cells(const term::Buffer& buffer, std::uint16_t row) {
  std::vector<std::pair<std::uint16_t, std::string>> cells;
  const term::Rect area = buffer.area();
  if (row < area.y || row >= area.bottom()) return cells;
  // The counter has 32 bits so that stepping past column 65535 cannot wrap to 0 and restart the
  // row.
  for (std::uint32_t x = area.x; x < area.right();) {
    const term::Cell& cell = buffer.at(static_cast<std::uint16_t>(x), row);
    if (cell.skip) {
      ++x;
      continue;
    }
    // The step is at least 1, so an empty or zero-width symbol cannot stall the loop.
    cells.emplace_back(static_cast<std::uint16_t>(x), cell.symbol);
    // A wide character's second cell holds a blank that is not part of the text.
    x += static_cast<std::uint32_t>(std::max(term::grapheme_width(cell.symbol), 1));
  }
  return cells;
}

bool is_word_text(std::string_view text) {
  // Without this check an empty string would pass, because the loop below would find nothing to
  // reject.
  if (base::trim_ws(text).empty()) return false;
  for (char32_t c : base::utf8_to_scalars(text)) {
    if (!word_char(c)) return false;
  }
  return true;
}

SelectionSpan selection_word_at(const term::Buffer& buffer, std::uint16_t column, std::uint16_t row) {
  const auto cells = buffer_row_cells(buffer, row);
  if (cells.empty()) return cell_span(column, row);
  std::size_t at = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Keeps the last cell that starts at or before the column. A wide character starting at 0 is
    // thus found from column 1 as well.
    if (cells[i].first <= column) at = i;
  }
  if (!is_word_text(cells[at].second)) return cell_span(cells[at].first, row);
  // The word grows over list entries rather than columns, so the column gaps left by wide
  // characters do not split it.
  std::size_t first = at, last = at;
  while (first > 0 && is_word_text(cells[first - 1].second)) --first;
  while (last + 1 < cells.size() && is_word_text(cells[last + 1].second)) ++last;
  return {{cells[first].first, row}, {cells[last].first, row}};
}

SelectionSpan selection_line_span(std::uint16_t x, std::uint16_t width, std::uint16_t row) {
  // A zero width at column 0 would wrap the subtraction below, and the clamp would turn that into
  // 65535.
  if (width == 0) return cell_span(x, row);
  // The last column is inclusive: x 2 and width 10 end at 11.
  const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{x} + width - 1, 65535);
  return {{x, row}, {static_cast<std::uint16_t>(end), row}};
}

std::string selection_text(const term::Buffer& buffer, const Selection& selection) {
  const SelectionSpan span = normalize_selection(selection);
  std::string out;
  for (std::uint32_t y = span.start.y; y <= span.end.y; ++y) {
    std::string line;
    for (const auto& [x, symbol] : buffer_row_cells(buffer, static_cast<std::uint16_t>(y))) {
      // Both cuts apply when the selection lies on one row; rows in between are taken whole.
      if (y == span.start.y && x < span.start.x) continue;
      if (y == span.end.y && x > span.end.x) continue;
      line += symbol;
    }
    // The newline goes before each later row, so blank rows stay as empty lines and the text gets
    // no newline at its end.
    if (y != span.start.y) out += '\n';
    out += base::trim_ws_end(line);
  }
  return out;
}

std::uint32_t coalesce_wheel_events(app::KeyActions& events, term::MouseEventKind kind) {
  std::uint32_t count = 0;
  while (auto e = events.take_queued_event()) {
    const auto* mouse = std::get_if<term::MouseEvent>(&*e);
    if (mouse == nullptr || mouse->kind != kind) {
      events.put_back_event(std::move(*e));
      break;
    }
    // At the limit the count stops but the queue is still drained.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  return count;
}

namespace {

void press(app::TuiApp& app, const term::MouseEvent& e, ClickTracker& tracker) {
  const app::Instant now = app.clock->now();
  const int column_gap = std::abs(int{tracker.column} - int{e.column});
  const bool repeated = tracker.last_press && now - *tracker.last_press <= kMultiClickWindow && tracker.row == e.row &&
                        column_gap <= 1;
  SelectionSpan span = cell_span(e.column, e.row);
  Selection::Mode mode = Selection::Mode::kPlain;
  if (!repeated) {
    tracker.count = 1;
  } else {
    // The count runs 1, 2, 3, 1: a remainder of 1 makes this the second click (word), 2 the third
    // (row), and 0 a plain click again. Without a frame the count still advances but the span
    // stays one cell.
    const std::uint32_t c = tracker.count % 3;
    tracker.count = c + 1;
    if (c == 2 && app.last_frame) {
      span = selection_line_span(app.last_frame->area().x, app.last_frame->area().width, e.row);
      mode = Selection::Mode::kLine;
    } else if (c == 1 && app.last_frame) {
      span = selection_word_at(*app.last_frame, e.column, e.row);
      mode = Selection::Mode::kWord;
    }
  }
  // The window is measured from the latest press, not from the first of the series.
  tracker.last_press = now;
  tracker.column = e.column;
  tracker.row = e.row;
  Selection& sel = app.selection;
  sel.anchor_start = span.start;
  sel.anchor_end = span.end;
  sel.a = span.start;
  sel.b = span.end;
  sel.mode = mode;
  sel.state = Selection::State::kDragging;
}

void drag(app::TuiApp& app, const term::MouseEvent& e) {
  Selection& sel = app.selection;
  if (sel.state == Selection::State::kNone || !app.last_frame) return;
  const term::Position pointer{e.column, e.row};
  if (sel.mode == Selection::Mode::kPlain) {
    sel.b = pointer;
  } else {
    const SelectionSpan span = sel.mode == Selection::Mode::kWord
                                   ? selection_word_at(*app.last_frame, e.column, e.row)
                                   : selection_line_span(app.last_frame->area().x, app.last_frame->area().width, e.row);
    // Moving before the anchor pins its far end, so the first word stays selected. With "bar" at 9
    // to 11 and the pointer on "foo" at 5 to 7, `a` becomes 11 and `b` 5.
    if (before(pointer, sel.anchor_start)) {
      sel.a = sel.anchor_end;
      sel.b = span.start;
    } else {
      sel.a = sel.anchor_start;
      sel.b = span.end;
    }
  }
  sel.state = Selection::State::kDragging;
}

void release(app::TuiApp& app, const CopySelection& copy) {
  Selection& sel = app.selection;
  const Selection::State old = sel.state;
  // Cleared first, so the early returns below leave no highlight behind.
  sel.state = Selection::State::kNone;
  if (old == Selection::State::kNone) return;
  // A plain click on one cell is not a selection; a one-cell word from a double click still is.
  if (sel.mode == Selection::Mode::kPlain && sel.a == sel.b) return;
  if (app.last_frame) {
    std::string text = selection_text(*app.last_frame, sel);
    if (!base::trim_ws(text).empty() && copy) copy(std::move(text));
  }
  sel.state = Selection::State::kKept;
}

void wheel(app::TuiApp& app, app::KeyActions& actions, term::MouseEventKind kind) {
  // The end points are cells of the drawn frame, and after scrolling they would cover other text.
  app.selection.state = Selection::State::kNone;
  const std::uint32_t more = coalesce_wheel_events(actions, kind);
  // Computed in 64 bits and capped, so both signs fit the 32-bit argument. Four more notches give
  // 3 + 3 * 4 = 15 rows.
  const std::int64_t rows = std::min<std::int64_t>(kWheelRows + std::int64_t{kWheelRows} * more,
                                                   std::numeric_limits<std::int32_t>::max());
  (void)app::clamp_scroll(app, static_cast<std::int32_t>(kind == term::MouseEventKind::kScrollUp ? rows : -rows));
}

}  // namespace

void handle_mouse_event(app::TuiApp& app, app::KeyActions& actions, const term::MouseEvent& event,
                        ClickTracker& tracker, const CopySelection& copy) {
  using K = term::MouseEventKind;
  switch (event.kind) {
    case K::kDown:
      if (event.button == term::MouseButton::kLeft) press(app, event, tracker);
      break;
    case K::kDrag:
      if (event.button == term::MouseButton::kLeft) drag(app, event);
      break;
    case K::kUp:
      // kNone is accepted because the older xterm mouse encoding does not say which button was let
      // go.
      if (event.button == term::MouseButton::kLeft || event.button == term::MouseButton::kNone) release(app, copy);
      break;
    case K::kScrollUp:
    case K::kScrollDown: wheel(app, actions, event.kind); break;
    default: break;
  }
}

void copy_selection_to_clipboard(std::string text) {
  // Built before the text is moved away on the next line.
  const std::string sequence = osc52_sequence(text, true);
  hand_to_clipboard_program_async(std::move(text));
  (void)term::write_all(term::output_fd(), sequence);
}

}  // namespace tevra::tui
