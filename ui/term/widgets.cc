/*
 * Draws frames, styled text and blank areas into the cells of a Buffer. Each render first clips
 * its area to the buffer. Block::inner and Block::render read the same border and title settings
 * and must agree on which rows and columns the frame takes, because Paragraph::render draws its
 * block first and then lays text into whatever inner returns. Paragraph::line_count and
 * Paragraph::render both wrap through paragraph_rows, so a height measured at the inner width
 * matches the rows drawn.
 */
#include "ui/term/widgets.h"

#include <algorithm>

#include "ui/term/wrap.h"

namespace tevra::term {

namespace {

// Filled by position in border_set, so the order here (edges, then top and bottom corners) must
// match the initializers there.
struct BorderSet {
  const char *h, *v, *tl, *tr, *bl, *br;
};

BorderSet border_set(BorderType t) {
  switch (t) {
    case BorderType::kRounded: return {"─", "│", "╭", "╮", "╰", "╯"};
    case BorderType::kDouble: return {"═", "║", "╔", "╗", "╚", "╝"};
    case BorderType::kThick: return {"━", "┃", "┏", "┓", "┗", "┛"};
    case BorderType::kPlain: break;
  }
  return {"─", "│", "┌", "┐", "└", "┘"};
}

// Stops at 0, since a 16-bit result would wrap: 0 minus 1 would turn an empty area into one 65535
// wide.
std::uint16_t sat_sub(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }

}  // namespace

// Takes off borders first, then padding. Cuts on the left and top also move the origin, by no more
// than the size that is left, so a tiny area shrinks to empty without its origin passing the far
// edge.
Rect Block::inner(Rect area) const {
  Rect r = area;
  auto cut_left = [&](std::uint16_t n) {
    n = std::min(n, r.width);
    r.x = static_cast<std::uint16_t>(r.x + n);
    r.width = static_cast<std::uint16_t>(r.width - n);
  };
  auto cut_top = [&](std::uint16_t n) {
    n = std::min(n, r.height);
    r.y = static_cast<std::uint16_t>(r.y + n);
    r.height = static_cast<std::uint16_t>(r.height - n);
  };
  if ((borders_ & borders::kLeft)) cut_left(1);
  // A title takes the top row even without a top border, as render draws it there; the two
  // together still cost one row.
  if ((borders_ & borders::kTop) || title_) cut_top(1);
  if (borders_ & borders::kRight) r.width = sat_sub(r.width, 1);
  if (borders_ & borders::kBottom) r.height = sat_sub(r.height, 1);
  cut_left(padding_.left);
  cut_top(padding_.top);
  r.width = sat_sub(r.width, padding_.right);
  r.height = sat_sub(r.height, padding_.bottom);
  return r;
}

void Block::render(Rect area, Buffer& buf) const {
  // The frame is drawn around the clipped area, so its right and bottom edges stay visible. The
  // empty check must come before the "- 1" below, which needs at least one row and column.
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style_);
  const BorderSet s = border_set(type_);
  const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
  auto put = [&](std::uint16_t x, std::uint16_t y, const char* sym) {
    Cell& c = buf.at(x, y);
    c.symbol = sym;
    c.set_style(border_style_);
  };
  if (borders_ & borders::kTop)
    for (std::uint16_t x = area.x; x <= right; ++x) put(x, area.y, s.h);
  if (borders_ & borders::kBottom)
    for (std::uint16_t x = area.x; x <= right; ++x) put(x, bottom, s.h);
  if (borders_ & borders::kLeft)
    for (std::uint16_t y = area.y; y <= bottom; ++y) put(area.x, y, s.v);
  if (borders_ & borders::kRight)
    for (std::uint16_t y = area.y; y <= bottom; ++y) put(right, y, s.v);
  // Corners go over the edges already drawn, and only where both adjoining borders are on.
  if ((borders_ & borders::kTop) && (borders_ & borders::kLeft)) put(area.x, area.y, s.tl);
  if ((borders_ & borders::kTop) && (borders_ & borders::kRight)) put(right, area.y, s.tr);
  if ((borders_ & borders::kBottom) && (borders_ & borders::kLeft)) put(area.x, bottom, s.bl);
  if ((borders_ & borders::kBottom) && (borders_ & borders::kRight)) put(right, bottom, s.br);
  if (title_) {
    const std::uint16_t lo = static_cast<std::uint16_t>(area.x + ((borders_ & borders::kLeft) ? 1 : 0));
    const std::uint16_t hi = static_cast<std::uint16_t>(area.right() - ((borders_ & borders::kRight) ? 1 : 0));
    // One column with both side borders gives hi below lo, and the subtraction would wrap.
    if (hi > lo) {
      const std::uint16_t room = static_cast<std::uint16_t>(hi - lo);
      const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(title_->width(), room));
      std::uint16_t x = lo;
      if (title_alignment_ == Alignment::kCenter) x = static_cast<std::uint16_t>(lo + (room - w) / 2);
      if (title_alignment_ == Alignment::kRight) x = static_cast<std::uint16_t>(hi - w);
      buf.set_line(x, area.y, *title_, room);
    }
  }
}

namespace {

// A wrapped paragraph's rows: the one text layout, continuation rows under a line's marker.
std::vector<Line> paragraph_rows(const Line& line, std::uint16_t width) {
  return wrap_line(line, width, hanging_indent(line));
}

}  // namespace

// Takes no account of the block: for a bordered paragraph pass the width of the block's inner
// area. Without wrapping the width plays no part.
std::size_t Paragraph::line_count(std::uint16_t width) const {
  if (!wrap_) return text_.lines.size();
  std::size_t n = 0;
  for (const Line& l : text_.lines) n += paragraph_rows(l, width).size();
  return n;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  // The paragraph's style goes down first so that the block's own style and border are applied
  // over it.
  buf.set_style(area, style_);
  Rect inner = area;
  if (block_) {
    block_->render(area, buf);
    inner = block_->inner(area);
  }
  if (inner.empty()) return;
  std::vector<Line> rows;
  for (const Line& l : text_.lines) {
    if (wrap_) {
      for (Line& r : paragraph_rows(l, inner.width)) rows.push_back(std::move(r));
    } else {
      rows.push_back(l);
    }
  }
  std::uint16_t y = inner.y;
  // Vertical scroll counts rows after wrapping, not source lines; a scroll past the last row draws
  // no text.
  for (std::size_t i = scroll_.first; i < rows.size() && y < inner.bottom(); ++i, ++y) {
    Line row = rows[i];
    if (!wrap_ && scroll_.second > 0) {
      // Horizontal scroll: drop the first columns.
      Line cut;
      cut.style = row.style;
      std::size_t skip = scroll_.second;
      for (const Span& s : row.spans) {
        std::string kept;
        for (std::string_view g : graphemes(s.content)) {
          const auto w = static_cast<std::size_t>(grapheme_width(g));
          // A wide cluster cut by the scroll edge is kept whole: skipping 3 columns of "中中a" drops
          // the first and keeps "中a". The test for skip > 0 keeps zero-width clusters once the
          // skipping is done.
          if (skip >= w && skip > 0) {
            skip -= w;
            continue;
          }
          skip = 0;
          kept.append(g);
        }
        if (!kept.empty()) cut.spans.emplace_back(std::move(kept), s.style);
      }
      row = std::move(cut);
    }
    const Alignment a = row.alignment.value_or(alignment_);
    // Capped at the inner width so that the centre and right offsets below cannot go negative; an
    // overlong row starts at the left edge.
    const auto w = static_cast<std::uint16_t>(std::min<std::size_t>(row.width(), inner.width));
    std::uint16_t x = inner.x;
    if (a == Alignment::kCenter) x = static_cast<std::uint16_t>(inner.x + (inner.width - w) / 2);
    if (a == Alignment::kRight) x = static_cast<std::uint16_t>(inner.right() - w);
    // Styles the full row, so the cells beside a short or centred text get the line's style too.
    buf.set_style(Rect{inner.x, y, inner.width, 1}, text_.style.patch(row.style));
    Line styled = row;
    styled.style = text_.style.patch(row.style);
    buf.set_line(x, y, styled, static_cast<std::uint16_t>(inner.right() - x));
  }
}

void Clear::render(Rect area, Buffer& buf) const {
  const Rect r = area.intersection(buf.area());
  for (std::uint16_t y = r.y; y < r.bottom(); ++y)
    for (std::uint16_t x = r.x; x < r.right(); ++x) buf.at(x, y).reset();
}

}  // namespace tevra::term
