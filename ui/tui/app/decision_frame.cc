#include "ui/tui/app/decision_frame.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "ui/term/widgets.h"
#include "ui/tui/render/line_builders.h"
#include "ui/tui/palette/palette.h"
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

// Under the box: the hint, and a free row where the pane has rows to spare; a hint of more rows
// takes the free row, then rows of the box, which keeps at least its borders and one line.
term::Rect decision_box(term::Rect area, std::size_t hint_row_count) {
  constexpr std::uint16_t kFreeRowFrom = 12;
  const std::uint16_t r = area.height;
  std::uint16_t box_rows = r == 2 ? 1 : r;
  if (r > 2) {
    const std::size_t under = r >= kFreeRowFrom ? 2 : 1;
    std::size_t reserve = under;
    if (r >= 5) reserve = std::min<std::size_t>(std::max<std::size_t>(under, hint_row_count), r - 3);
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

namespace {

// The row that stands for the request's rows [from, to): counted in its lines when only whole
// lines are left out, in rows when a wrapped line is cut through. `starts[i]` is true when row i
// begins a line of the request.
term::Line marker_line(const std::vector<bool>& starts, std::size_t from, std::size_t to, std::string_view where) {
  const auto begins = [&](std::size_t i) { return i >= starts.size() || starts[i]; };
  std::size_t count = to - from;
  std::string_view unit = "line";
  if (begins(from) && begins(to)) {
    count = static_cast<std::size_t>(std::count(starts.begin() + static_cast<std::ptrdiff_t>(from),
                                                starts.begin() + static_cast<std::ptrdiff_t>(to), true));
  } else {
    unit = "row";
  }
  return term::Line(fmt::format("    … {} {}{} {} …", count, unit, count == 1 ? "" : "s", where),
                    palette::fg(palette::kMuted));
}

}  // namespace

void DecisionSight::note(std::size_t at_width, std::size_t total, const std::vector<std::size_t>& shown) {
  if (width != at_width || seen.size() != total) {
    width = at_width;
    seen.assign(total, false);
  }
  for (std::size_t i : shown)
    if (i < seen.size()) seen[i] = true;
  if (std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) all = true;
}

DecidedWindow decided_window(std::vector<term::Line> cmd, const std::vector<bool>& starts, std::size_t rows,
                             bool expanded, std::size_t scroll) {
  DecidedWindow fit;
  const std::size_t n = cmd.size();
  fit.window = std::min(rows, n);
  std::vector<term::Line>& out = fit.lines;
  auto take = [&](std::size_t i) {
    fit.shown.push_back(i);
    out.push_back(std::move(cmd[i]));
  };
  if (rows >= n) {
    for (std::size_t i = 0; i < n; ++i) take(i);
    return fit;
  }
  if (expanded && rows >= 3) {
    const std::size_t max_scroll = n - (rows - 1);
    const std::size_t s = std::min(scroll, max_scroll);
    const std::size_t top = s > 0 ? 1 : 0;
    const std::size_t bottom = s + (rows - top) < n ? 1 : 0;
    const std::size_t visible = rows - top - bottom;
    if (top) out.push_back(marker_line(starts, 0, s, "above"));
    for (std::size_t i = s; i < s + visible; ++i) take(i);
    if (bottom) out.push_back(marker_line(starts, s + visible, n, "below"));
    fit.hidden = n - visible;
    fit.max_scroll = max_scroll;
    return fit;
  }
  if (rows == 0) {
    fit.hidden = n;
    return fit;
  }
  if (rows < 3) {
    // No room for a marker between two ends: the end is shown, where a harmless-looking head
    // hides its harm; Ctrl+O's view scrolls to the rest.
    for (std::size_t i = n - rows; i < n; ++i) take(i);
    fit.hidden = n - rows;
    return fit;
  }
  // The tail gets the odd row. Both ends keep whole lines where they can, so the hidden part is
  // counted in lines.
  std::size_t head = (rows - 1) / 2;
  std::size_t tail_from = n - (rows - 1 - head);
  // A tail that starts inside a wrapped line starts at the next line instead; the head takes
  // the rows it gives up. Then the head ends where a line ends, unless that leaves it empty.
  std::size_t next = tail_from;
  while (next < n && !starts[next]) ++next;
  if (next < n) {
    head += next - tail_from;
    tail_from = next;
  }
  std::size_t head_end = head;
  while (head_end > 0 && !starts[head_end]) --head_end;
  if (head_end > 0) head = head_end;
  fit.hidden = tail_from - head;
  for (std::size_t i = 0; i < head; ++i) take(i);
  out.push_back(marker_line(starts, head, tail_from, "hidden"));
  for (std::size_t i = tail_from; i < n; ++i) take(i);
  return fit;
}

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
