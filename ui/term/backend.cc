/*
 * Implements two back ends: one turns cells and cursor or scroll requests into escape bytes for a
 * Writer, the other applies the same requests to an in-memory screen. AnsiBackend::draw() tracks
 * position, colours and modifiers within one call to send only differences, and resets the
 * terminal at the end so that the next call can start from the same plain state. Drawing, cursor
 * moves and region scrolls wait in the writer for a flush, while clearing, line feeds and cursor
 * visibility flush at once. Cursor queries go through the base class, which uses up a stored
 * override first.
 */
#include "ui/term/backend.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "ui/term/ansi.h"
#include "ui/term/sequences.h"

namespace tevra::term {

std::expected<Position, TermError> Backend::get_cursor_position() {
  if (cursor_override_) {
    const Position p = *cursor_override_;
    cursor_override_.reset();
    return p;
  }
  return query_cursor_position();
}

// Either query may be empty: size() then asks the writer's descriptor, and a cursor query returns
// an error.
AnsiBackend::AnsiBackend(Writer writer, CursorQuery cursor_query, SizeQuery size_query)
    : writer_(std::move(writer)), cursor_query_(std::move(cursor_query)), size_query_(std::move(size_query)) {}

std::expected<void, TermError> AnsiBackend::draw(std::span<const CellUpdate> cells) {
  std::string out;
  Color fg, bg, ul;
  Modifiers modifier = 0;
  std::optional<Position> last;
  for (const CellUpdate& u : cells) {
    const Cell& c = *u.cell;
    // `last` is where the cursor stands after the previous cell (past a wide character's cover).
    if (!(last && last->y == u.y && last->x == u.x)) out += seq::move_to(u.x, u.y);
    // A symbol of width 0 still takes one cell, hence the minimum of 1. A wide character at x = 4
    // leaves the cursor at 6, so a next cell at 6 on the same row needs no move.
    last = Position{static_cast<std::uint16_t>(u.x + std::max(grapheme_width(c.symbol), 1)), u.y};
    // Terminals differ on how far a cluster of several characters (a flag, a skin tone, a ZWJ
    // sequence, a variation selector) moves the cursor: the next cell is placed explicitly, so a
    // terminal that draws the cluster otherwise misdraws only that glyph, not the rest of the row.
    if (base::utf8_decode_at(c.symbol, 0).length < c.symbol.size()) last.reset();
    // The diff switches attributes off one by one and never sends SGR 0, so the colours tracked in
    // `fg`, `bg` and `ul` stay true across a modifier change.
    if (c.modifier != modifier) {
      ansi::append_modifier_diff(out, modifier, c.modifier);
      modifier = c.modifier;
    }
    if (c.fg != fg || c.bg != bg) {
      ansi::append_colors(out, c.fg, c.bg);
      fg = c.fg;
      bg = c.bg;
    }
    if (c.underline_color != ul) {
      ansi::append_underline_color(out, c.underline_color);
      ul = c.underline_color;
    }
    out += c.symbol;
  }
  out += "\x1b[39;49m\x1b[59m\x1b[0m";
  writer_.write(out);
  return {};
}

std::expected<void, TermError> AnsiBackend::hide_cursor() {
  writer_.write(seq::kHideCursor);
  auto r = writer_.flush();
  // Set even when the flush failed, as the bytes may have reached the terminal; show_cursor()
  // clears it only after a successful flush, so a failed attempt still counts as hidden.
  cursor_hidden_ = true;
  note_mode(Mode::kCursorHidden, true);
  return r;
}

std::expected<void, TermError> AnsiBackend::show_cursor() {
  writer_.write(seq::kShowCursor);
  auto r = writer_.flush();
  if (r) {
    cursor_hidden_ = false;
    note_mode(Mode::kCursorHidden, false);
  }
  return r;
}

std::expected<void, TermError> AnsiBackend::set_cursor_position(Position p) {
  writer_.write(seq::move_to(p.x, p.y));
  // Records the position asked for, not one the terminal has confirmed.
  last_position_ = p;
  return {};
}

std::expected<void, TermError> AnsiBackend::clear_region(ClearType type) {
  switch (type) {
    case ClearType::kAll: writer_.write(seq::kClearAll); break;
    case ClearType::kAfterCursor: writer_.write(seq::kClearAfterCursor); break;
    case ClearType::kBeforeCursor: writer_.write("\x1b[1J"); break;
    case ClearType::kCurrentLine: writer_.write(seq::kClearLine); break;
    case ClearType::kUntilNewLine: writer_.write(seq::kClearUntilNewLine); break;
  }
  return writer_.flush();
}

std::expected<void, TermError> AnsiBackend::append_lines(std::uint16_t n) {
  writer_.write(std::string(n, '\n'));
  return writer_.flush();
}

std::expected<WindowSize, TermError> AnsiBackend::size() {
  if (size_query_) return size_query_();
  return window_size(writer_.fd());
}

std::expected<void, TermError> AnsiBackend::flush() { return writer_.flush(); }

std::expected<void, TermError> AnsiBackend::scroll_region_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t n) {
  // Besides skipping empty work, this keeps `bottom - 1` below from wrapping when bottom is 0.
  if (n == 0 || bottom <= top) return {};
  // The end changes from exclusive to inclusive: rows [2, 10) are passed as 2 and 9.
  writer_.write(seq::scroll_region(top, static_cast<std::uint16_t>(bottom - 1)));
  writer_.write(seq::scroll_up(n));
  // Without this reset, later line feeds would go on scrolling only these rows.
  writer_.write(seq::kResetScrollRegion);
  return {};
}

std::expected<void, TermError> AnsiBackend::scroll_region_down(std::uint16_t top, std::uint16_t bottom,
                                                               std::uint16_t n) {
  if (n == 0 || bottom <= top) return {};
  writer_.write(seq::scroll_region(top, static_cast<std::uint16_t>(bottom - 1)));
  writer_.write(seq::scroll_down(n));
  writer_.write(seq::kResetScrollRegion);
  return {};
}

std::expected<Position, TermError> AnsiBackend::query_cursor_position() {
  if (!cursor_query_) return std::unexpected(TermError{"no way to ask the terminal for the cursor position"});
  // Queued bytes may still move the cursor, so they must reach the terminal before it is asked;
  // otherwise the answer would describe the old position.
  if (auto r = writer_.flush(); !r) return std::unexpected(r.error());
  return cursor_query_();
}

// ---- TestBackend

TestBackend::TestBackend(std::uint16_t columns, std::uint16_t rows) : buffer_(Rect{0, 0, columns, rows}) {}

std::expected<void, TermError> TestBackend::draw(std::span<const CellUpdate> cells) {
  for (const CellUpdate& u : cells) {
    if (!buffer_.contains(u.x, u.y)) continue;
    buffer_.at(u.x, u.y) = *u.cell;
    const int w = grapheme_width(u.cell->symbol);
    // Cells under a wide character are blanked and marked as skipped, so that cells_text() gives
    // the character once. The bounds check cuts the cover off at the right edge.
    for (int k = 1; k < w && buffer_.contains(static_cast<std::uint16_t>(u.x + k), u.y); ++k) {
      Cell& covered = buffer_.at(static_cast<std::uint16_t>(u.x + k), u.y);
      covered.reset();
      covered.skip = true;
    }
    cursor_ = Position{static_cast<std::uint16_t>(u.x + std::max(w, 1)), u.y};
  }
  return {};
}

std::expected<void, TermError> TestBackend::set_cursor_position(Position p) {
  cursor_ = p;
  return {};
}

std::vector<Cell> TestBackend::row_cells(std::uint16_t y) const {
  const auto w = buffer_.area().width;
  // Relies on the buffer storing its rows one after another; `y` must be a row of the screen.
  auto begin = buffer_.content().begin() + static_cast<std::ptrdiff_t>(std::size_t(y) * w);
  return std::vector<Cell>(begin, begin + w);
}

void TestBackend::set_row(std::uint16_t y, const std::vector<Cell>& cells) {
  // Columns past the end of `cells` become blank, so passing {} clears the row; cells beyond the
  // width are ignored.
  for (std::uint16_t x = 0; x < buffer_.area().width; ++x) buffer_.at(x, y) = x < cells.size() ? cells[x] : Cell{};
}

std::expected<void, TermError> TestBackend::clear_region(ClearType type) {
  const auto w = buffer_.area().width, h = buffer_.area().height;
  auto clear_cells = [&](std::uint16_t y, std::uint16_t from, std::uint16_t to) {
    // The check against `w` matters after drawing in the last column: with width 80 the cursor
    // stands at 80, and kBeforeCursor passes 81 as the end. Only x is bounded, so the cursor's row
    // must be on the screen.
    for (std::uint16_t x = from; x < to && x < w; ++x) buffer_.at(x, y).reset();
  };
  switch (type) {
    case ClearType::kAll: buffer_.reset(); break;
    case ClearType::kAfterCursor:
      clear_cells(cursor_.y, cursor_.x, w);
      for (std::uint16_t y = static_cast<std::uint16_t>(cursor_.y + 1); y < h; ++y) clear_cells(y, 0, w);
      break;
    case ClearType::kBeforeCursor:
      for (std::uint16_t y = 0; y < cursor_.y; ++y) clear_cells(y, 0, w);
      clear_cells(cursor_.y, 0, static_cast<std::uint16_t>(cursor_.x + 1));
      break;
    case ClearType::kCurrentLine: clear_cells(cursor_.y, 0, w); break;
    case ClearType::kUntilNewLine: clear_cells(cursor_.y, cursor_.x, w); break;
  }
  return {};
}

std::expected<void, TermError> TestBackend::append_lines(std::uint16_t n) {
  const auto h = buffer_.area().height;
  for (std::uint16_t i = 0; i < n; ++i) {
    // On the bottom row the screen scrolls and the cursor stays. With 3 rows, the cursor on row 1
    // and n = 3, the first feed moves it to row 2 and the other two each push a row into the
    // scrollback. The column does not change.
    if (cursor_.y + 1 >= h) {
      scroll_region_up(0, h, 1);
    } else {
      ++cursor_.y;
    }
  }
  return {};
}

std::expected<void, TermError> TestBackend::scroll_region_up(std::uint16_t top, std::uint16_t bottom, std::uint16_t n) {
  bottom = std::min(bottom, buffer_.area().height);
  // One row per pass, so rows enter the scrollback in reading order. Copying from the top down
  // reads each row before it is overwritten.
  for (std::uint16_t k = 0; k < n && top < bottom; ++k) {
    if (top == 0) scrollback_.push_back(row_cells(0));
    for (std::uint16_t y = top; y + 1 < bottom; ++y) set_row(y, row_cells(static_cast<std::uint16_t>(y + 1)));
    set_row(static_cast<std::uint16_t>(bottom - 1), {});
  }
  return {};
}

std::expected<void, TermError> TestBackend::scroll_region_down(std::uint16_t top, std::uint16_t bottom,
                                                               std::uint16_t n) {
  bottom = std::min(bottom, buffer_.area().height);
  for (std::uint16_t k = 0; k < n && top < bottom; ++k) {
    // Runs from the bottom up, because copying downwards from the top would repeat the first row
    // through the whole region. The row pushed out at the bottom is lost.
    for (std::uint16_t y = static_cast<std::uint16_t>(bottom - 1); y > top; --y)
      set_row(y, row_cells(static_cast<std::uint16_t>(y - 1)));
    set_row(top, {});
  }
  return {};
}

void TestBackend::resize(std::uint16_t columns, std::uint16_t rows) {
  Buffer next(Rect{0, 0, columns, rows});
  // Only the screen is rebuilt: the cursor stays where it was, and scrollback rows keep their old
  // width.
  next.merge(buffer_);
  buffer_ = std::move(next);
}

std::expected<Position, TermError> TestBackend::query_cursor_position() {
  // After fail_cursor_queries(2) two queries fail and the third returns the cursor. A stored
  // override is answered before this point and uses up no failure.
  if (failing_queries_ > 0) {
    --failing_queries_;
    return std::unexpected(cursor_position_timeout_error());
  }
  return cursor_;
}

std::string TestBackend::cells_text(const std::vector<Cell>& row) {
  std::string s;
  for (const Cell& c : row)
    if (!c.skip) s += c.symbol;
  return s;
}

std::string TestBackend::row_text(std::uint16_t y) const { return cells_text(row_cells(y)); }

std::vector<std::string> TestBackend::scrollback_text() const {
  std::vector<std::string> out;
  // Oldest row first, as scroll_region_up() appends at the end.
  for (const auto& r : scrollback_) out.push_back(cells_text(r));
  return out;
}

}  // namespace tevra::term
