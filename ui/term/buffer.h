// The cell buffer: a rectangle of cells (a grapheme, colours, an underline colour, modifiers) that
// widgets draw into and the terminal diffs between frames. Text is cut into extended graphemes;
// a grapheme holding a control character is skipped, so untrusted text can never move the
// cursor or open an escape sequence once it is in a buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/grapheme.h"
#include "ui/term/style.h"

namespace tevra::term {

struct Position {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  std::uint32_t area() const { return std::uint32_t{width} * height; }
  bool empty() const { return width == 0 || height == 0; }
  std::uint16_t left() const { return x; }
  std::uint16_t top() const { return y; }
  std::uint16_t right() const;   // x + width, saturating
  std::uint16_t bottom() const;  // y + height, saturating
  Rect intersection(const Rect& other) const;
  // The rectangle shrunk by `h` columns on each side and `v` rows at top and bottom.
  Rect inner(std::uint16_t h, std::uint16_t v) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
  std::string symbol = " ";
  Color fg;
  Color bg;
  Color underline_color;
  Modifiers modifier = 0;
  // True for the cells a wide character covers: the terminal draws them, we never write them.
  bool skip = false;

  void set_style(const Style& s);
  Style style() const;
  void reset() { *this = Cell{}; }
  friend bool operator==(const Cell&, const Cell&) = default;
};

// The clusters of a text and the columns each takes (0, 1 or 2): the one measure of width.
using base::grapheme_width;
using base::graphemes;
// True when the grapheme holds a C0 or C1 control character or DEL.
bool grapheme_has_control(std::string_view g);

struct CellUpdate {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  const Cell* cell = nullptr;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);
  static Buffer filled(Rect area, const Cell& cell);

  const Rect& area() const { return area_; }
  const std::vector<Cell>& content() const { return content_; }
  std::vector<Cell>& content() { return content_; }

  // The cell at absolute position (x, y); the position must lie inside the area.
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  bool contains(std::uint16_t x, std::uint16_t y) const;
  std::size_t index_of(std::uint16_t x, std::uint16_t y) const;
  Position pos_of(std::size_t i) const;

  // Writes `text` from (x, y), at most `max_width` columns, graphemes with control characters
  // skipped, wide characters covering the next cell. Returns the position after the last one.
  Position set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                       const Style& style);
  Position set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style) {
    return set_stringn(x, y, text, SIZE_MAX, style);
  }
  // Draws the line's spans, each with the line's style patched by the span's.
  Position set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);
  Position set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::uint16_t max_width);
  // Draws `lines` from the top of `area`, one a row, each cut at the area's width; lines below
  // its bottom are left out.
  void set_lines(Rect area, std::span<const Line> lines);
  // Patches the style of every cell in `area`.
  void set_style(Rect area, const Style& style);

  void reset();
  void resize(Rect area);
  // Moves the area's origin, keeping the cells.
  void move_to(std::uint16_t x, std::uint16_t y) {
    area_.x = x;
    area_.y = y;
  }
  // Copies `other`'s cells that lie inside this buffer.
  void merge(const Buffer& other);

  // The cells of `next` that differ from this buffer (both of one area), in reading order. A
  // wide character invalidates the cells it covered before, so a narrow one drawn there later
  // is written again.
  std::vector<CellUpdate> diff(const Buffer& next) const;

 private:
  Rect area_;
  std::vector<Cell> content_;
};

}  // namespace tevra::term
