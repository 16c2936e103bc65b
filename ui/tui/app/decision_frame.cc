#include "ui/tui/app/decision_frame.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "ui/term/widgets.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/render/prompt_segments.h"
#include "core/base/saturating.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

std::vector<term::Line> fit_ranked_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                         bool light) {
  std::vector<term::Line> out;
  if (lines.size() <= height) {
    for (RankedLine& l : lines) out.push_back(std::move(l.line));
    return out;
  }
  std::size_t d = lines.size() - height;
  std::vector<std::size_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lines[a].rank != lines[b].rank) return lines[a].rank > lines[b].rank;
    return a > b;
  });
  const std::size_t important = static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const RankedLine& l) { return l.rank >= 2; }));
  bool ellipsis = false;
  for (std::size_t i = 0; i < d && i < order.size(); ++i) {
    if (lines[order[i]].rank == 5 && d < important) {
      ellipsis = true;
      break;
    }
  }
  if (ellipsis) d += 1;
  std::vector<bool> removed(lines.size(), false);
  for (std::size_t i = 0; i < d && i < order.size(); ++i) removed[order[i]] = true;
  bool placed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!removed[i]) {
      out.push_back(std::move(lines[i].line));
    } else if (ellipsis && !placed && lines[i].rank == 5) {
      out.push_back(permission_body_line(body_item::More{}, inner_width, light));
      placed = true;
    }
  }
  if (out.size() > height) out.resize(height);
  return out;
}

namespace {

// Under the box: the hint and a free row; a hint of more rows takes the free row, then rows of
// the box, which keeps at least its borders and one line.
term::Rect decision_box(term::Rect area, std::size_t hint_row_count) {
  const std::uint16_t r = area.height;
  std::uint16_t box_rows = r == 2 ? 1 : r;
  if (r > 2) {
    std::size_t reserve = 2;
    if (r >= 5) reserve = std::min<std::size_t>(std::max<std::size_t>(2, hint_row_count), r - 3);
    box_rows = static_cast<std::uint16_t>(r - reserve);
  }
  return term::Rect{area.x, area.y, area.width, box_rows};
}

term::Block decision_block() {
  term::Block block;
  block.set_borders(term::borders::kAll)
      .set_border_type(term::BorderType::kRounded)
      .set_border_style(palette::fg(palette::kAccentIndigo))
      .set_padding(term::Padding{1, 1, 0, 0});
  return block;
}

}  // namespace

std::vector<std::string> hint_rows(std::string_view hint, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> rows;
  std::string row;
  auto add_piece = [&](std::string_view separator, std::string_view piece) {
    if (piece.empty()) return;
    if (!row.empty() &&
        base::display_width(row) + base::display_width(separator) + base::display_width(piece) <= width) {
      row += separator;
      row += piece;
      return;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    row.clear();
    if (base::display_width(piece) <= width) {
      row = std::string(piece);
      return;
    }
    const std::vector<LineRange> parts = wrap_to_width(piece, width);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string part(piece.substr(parts[i].start, parts[i].end - parts[i].start));
      if (i + 1 < parts.size()) {
        rows.push_back(std::move(part));
      } else {
        row = std::move(part);
      }
    }
  };
  std::string_view separator;
  std::size_t at = 0;
  while (at <= hint.size()) {
    const std::size_t spaces = hint.find("   ", at);
    const std::size_t dot = hint.find(" · ", at);
    const std::size_t next = std::min(spaces, dot);
    if (next == std::string_view::npos) {
      add_piece(separator, hint.substr(at));
      break;
    }
    add_piece(separator, hint.substr(at, next - at));
    separator = next == dot ? std::string_view(" · ") : std::string_view("   ");
    at = next + separator.size();
  }
  if (!row.empty()) rows.push_back(std::move(row));
  return rows;
}

term::Rect decision_inner(term::Rect area, std::size_t hint_row_count) {
  return decision_block().inner(decision_box(area, hint_row_count));
}

term::Rect decision_frame(term::Rect area, term::Buffer& buf, std::string_view hint) {
  if (area.empty()) return {};
  const std::vector<std::string> rows = hint_rows(hint, base::saturating_sub(area.width, 1));
  const term::Rect box = decision_box(area, rows.size());
  term::Block block = decision_block();
  block.render(box, buf);
  const std::size_t room = area.height - box.height;
  for (std::size_t i = 0; i < rows.size() && i < room; ++i) {
    buf.set_stringn(area.x, static_cast<std::uint16_t>(area.y + box.height + i), " " + rows[i], area.width,
                    palette::fg(palette::kMuted));
  }
  return block.inner(box);
}

}  // namespace tevra::tui
