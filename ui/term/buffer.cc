/*
 * Keeps a rectangle of cells row by row in one vector and maps absolute screen coordinates onto
 * it. Text enters through set_stringn, which set_span, set_line and set_lines call with their own
 * styles and width limits, and leaves through diff, which compares two grids index by index. The
 * index arithmetic relies on area_, so whatever changes its size must also give content_
 * area_.area() cells. Cell access has no bounds check, which is why the drawing methods clip or
 * test contains first.
 */
#include "ui/term/buffer.h"

#include <algorithm>

#include "core/base/grapheme.h"
#include "core/base/utf8.h"

namespace tevra::term {

// The sum is made in 32 bits and capped, so x = 65000 with width 1000 ends at 65535 instead of
// wrapping to 464.
std::uint16_t Rect::right() const {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{x} + width, 0xFFFF));
}
std::uint16_t Rect::bottom() const {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{y} + height, 0xFFFF));
}

Rect Rect::intersection(const Rect& o) const {
  const std::uint16_t x1 = std::max(x, o.x), y1 = std::max(y, o.y);
  const std::uint16_t x2 = std::min(right(), o.right()), y2 = std::min(bottom(), o.bottom());
  // Edges are exclusive, so rectangles that only touch give an empty result. The test must precede
  // the subtraction, which would wrap for disjoint ones.
  if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
  return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

Rect Rect::inner(std::uint16_t h, std::uint16_t v) const {
  // A margin larger than the rectangle collapses it at its old corner. Width 4 with h = 2 still
  // passes and gives width 0 at x + 2.
  if (width < 2 * h || height < 2 * v) return Rect{x, y, 0, 0};
  return Rect{static_cast<std::uint16_t>(x + h), static_cast<std::uint16_t>(y + v),
              static_cast<std::uint16_t>(width - 2 * h), static_cast<std::uint16_t>(height - 2 * v)};
}

void Cell::set_style(const Style& s) {
  if (s.fg) fg = *s.fg;
  if (s.bg) bg = *s.bg;
  if (s.underline_color) underline_color = *s.underline_color;
  // Removal comes last, so a bit that is in both sets ends up cleared.
  modifier = static_cast<Modifiers>((modifier | s.add_modifier) & ~s.sub_modifier);
}

Style Cell::style() const {
  Style s;
  s.fg = fg;
  s.bg = bg;
  s.underline_color = underline_color;
  s.add_modifier = modifier;
  return s;
}

bool grapheme_has_control(std::string_view g) {
  for (std::size_t i = 0; i < g.size();) {
    const base::Utf8Step s = base::utf8_decode_at(g, i);
    // Decoded scalars are tested, not bytes, so a continuation byte between 0x80 and 0x9F inside a
    // longer character does not count.
    if (s.valid && (s.scalar < 0x20 || (s.scalar >= 0x7F && s.scalar <= 0x9F))) return true;
    i += s.length;
  }
  return false;
}

Buffer::Buffer(Rect area) : area_(area), content_(area.area()) {}

Buffer Buffer::filled(Rect area, const Cell& cell) {
  Buffer b;
  b.area_ = area;
  b.content_.assign(area.area(), cell);
  return b;
}

bool Buffer::contains(std::uint16_t x, std::uint16_t y) const {
  return x >= area_.x && y >= area_.y && x < area_.right() && y < area_.bottom();
}

// In an area at (2, 1) that is 10 wide, (4, 2) gives 1 * 10 + 2 = 12, and pos_of(12) leads back to
// (4, 2).
std::size_t Buffer::index_of(std::uint16_t x, std::uint16_t y) const {
  return std::size_t(y - area_.y) * area_.width + (x - area_.x);
}

Position Buffer::pos_of(std::size_t i) const {
  return Position{static_cast<std::uint16_t>(area_.x + i % area_.width),
                  static_cast<std::uint16_t>(area_.y + i / area_.width)};
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return content_[index_of(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return content_[index_of(x, y)]; }

Position Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                             const Style& style) {
  if (!contains(x, y)) return Position{x, y};
  // contains has shown that x lies left of right(), so the difference is at least 1.
  std::size_t limit = std::min<std::size_t>(max_width, area_.right() - x);
  std::uint16_t col = x;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    len = base::grapheme_length(text, pos);
    const std::string_view g = text.substr(pos, len);
    if (grapheme_has_control(g)) continue;
    const int w = grapheme_width(g);
    if (w == 0) continue;
    // The first cluster that does not fit ends the text, even if a narrower one follows: "ab中c" in
    // three columns leaves "ab".
    if (static_cast<std::size_t>(w) > limit) break;
    Cell& c = at(col, y);
    c.symbol.assign(g);
    c.skip = false;
    c.set_style(style);
    // The covered cell is blanked so a diff never writes stale text under the wide one.
    for (int k = 1; k < w; ++k) {
      Cell& covered = at(static_cast<std::uint16_t>(col + k), y);
      covered.symbol = " ";
      // Covered cells are ordinary blanks; diff recognises them by the width of the symbol before
      // them, not by this flag.
      covered.skip = false;
      covered.set_style(style);
    }
    col = static_cast<std::uint16_t>(col + w);
    limit -= static_cast<std::size_t>(w);
  }
  return Position{col, y};
}

void Buffer::set_lines(Rect area, std::span<const Line> lines) {
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i)
    set_line(area.x, static_cast<std::uint16_t>(area.y + i), lines[i], area.width);
}

Position Buffer::set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::uint16_t max_width) {
  return set_stringn(x, y, span.content, max_width, span.style);
}

Position Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
  std::size_t left = max_width;
  Position p{x, y};
  for (const Span& s : line.spans) {
    if (left == 0) break;
    // The span's style is laid over the line's. Only columns really advanced are charged to left,
    // so a span drawn past the buffer's edge costs nothing.
    const Position next = set_stringn(p.x, y, s.content, left, line.style.patch(s.style));
    left -= static_cast<std::size_t>(next.x - p.x);
    p = next;
  }
  return p;
}

void Buffer::set_style(Rect area, const Style& style) {
  // Clipping keeps at within the vector; an empty intersection runs neither loop.
  const Rect r = area.intersection(area_);
  for (std::uint16_t yy = r.y; yy < r.bottom(); ++yy)
    for (std::uint16_t xx = r.x; xx < r.right(); ++xx) at(xx, yy).set_style(style);
}

void Buffer::reset() {
  for (auto& c : content_) c.reset();
}

void Buffer::resize(Rect area) {
  // Old cells are dropped, not moved to their new places, and pointers from an earlier diff into
  // this buffer become invalid.
  content_.assign(area.area(), Cell{});
  area_ = area;
}

void Buffer::merge(const Buffer& other) {
  const Rect r = other.area_.intersection(area_);
  for (std::uint16_t yy = r.y; yy < r.bottom(); ++yy)
    for (std::uint16_t xx = r.x; xx < r.right(); ++xx) at(xx, yy) = other.at(xx, yy);
}

// The updates point into next's cells, so next must outlive them and must not be resized while
// they are in use.
std::vector<CellUpdate> Buffer::diff(const Buffer& next) const {
  std::vector<CellUpdate> out;
  const std::size_t n = std::min(content_.size(), next.content_.size());
  const std::uint16_t width = next.area_.width;
  // Cells that a wide character of the next or the previous frame covers.
  std::size_t invalidated = 0, to_skip = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Cell& cur = content_[i];
    const Cell& nxt = next.content_[i];
    // A cell equal in both frames is still written when a wide character used to cover it. From
    // "中" to "x ", column 1 is blank in both, yet invalidated is 1 there, so the blank goes out.
    if (!nxt.skip && (cur != nxt || invalidated > 0) && to_skip == 0) {
      const Position p = next.pos_of(i);
      out.push_back(CellUpdate{p.x, p.y, &nxt});
    }
    const std::size_t nw = nxt.skip ? 0 : static_cast<std::size_t>(std::max(grapheme_width(nxt.symbol), 1));
    const std::size_t cw = cur.skip ? 0 : static_cast<std::size_t>(std::max(grapheme_width(cur.symbol), 1));
    to_skip = nw > 1 ? nw - 1 : (to_skip > 0 ? to_skip - 1 : 0);
    invalidated = std::max(cw, nw) > 1 ? std::max(cw, nw) - 1 : (invalidated > 0 ? invalidated - 1 : 0);
    // Coverage ends with the row; a leftover count would suppress or force the first cell of the
    // next one.
    if (width > 0 && (i + 1) % width == 0) to_skip = invalidated = 0;
  }
  return out;
}

}  // namespace tevra::term
