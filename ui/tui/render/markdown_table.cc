/*
 * Draws a parsed table as text in one of three shapes: a ruled grid, one labelled record per row,
 * or plain lines with pipes. layout_markdown_table measures the cells, shares the width among the
 * columns and picks the shape; records replace the grid when columns get too narrow or cells too
 * tall, and pipes serve very small widths. The shapes append to a render that may already hold
 * text, so ranges are counted from its current end. Cell text goes through append_table_cell_text,
 * which carries the cell's spans and links along.
 */
#include "ui/tui/render/markdown_table.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>

#include "core/base/utf8.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

namespace {

// A cell that wraps to this many lines or more turns the grid into records.
constexpr std::size_t kCellLinesForRecords = 5;
// A column may be squeezed down to this width; one that is naturally narrower keeps its own.
constexpr std::size_t kMinimumColumn = 8;

std::size_t width_of(std::string_view s) { return term::text_width(s); }

void append_rule(MarkdownRender& out, std::string_view text) {
  const std::size_t start = out.text.size();
  out.text += text;
  out.spans.push_back(MarkdownSpan{start, out.text.size(), SpanKind::kTableRule});
}

void repeat(std::string& s, std::string_view piece, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s += piece;
}

// Bytes [start, end) of the cell's text with its spans and links moved to their new place, plus
// a Strong span over them for a header cell.
void append_table_cell_text(MarkdownRender& out, const MarkdownRender& cell, std::size_t start, std::size_t end,
                            bool header) {
  const std::size_t base = out.text.size();
  out.text.append(cell.text, start, end - start);
  for (const MarkdownSpan& s : cell.spans) {
    // Ranges are cut to the slice, so a span that wraps is recorded once per line. For slice [3,5)
    // appended at 10, a span [1,4) becomes [10,11).
    const std::size_t a = std::max(s.start, start), b = std::min(s.end, end);
    if (a < b) out.spans.push_back(MarkdownSpan{base + a - start, base + b - start, s.kind});
  }
  for (const LinkRange& l : cell.links) {
    const std::size_t a = std::max(l.start, start), b = std::min(l.end, end);
    if (a < b) out.links.push_back(LinkRange{base + a - start, base + b - start, l.url});
  }
  if (header && end > start) out.spans.push_back(MarkdownSpan{base, out.text.size(), SpanKind::kStrong});
}

std::string table_border_line(const std::vector<std::size_t>& widths, std::string_view left, std::string_view junction,
                              std::string_view right) {
  std::string s(left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) s += junction;
    // The extra two cover the space on either side of the cell, so widths 3 and 1 give runs of
    // five and three.
    repeat(s, "─", widths[i] + 2);
  }
  s += right;
  return s;
}

const MarkdownRender& cell_at(const std::vector<MarkdownRender>& row, std::size_t i) {
  static const MarkdownRender kEmpty;
  return i < row.size() ? row[i] : kEmpty;
}

void render_table_row(const std::vector<TableAlign>& alignments, const std::vector<MarkdownRender>& cells,
                      const std::vector<std::size_t>& widths, bool header, MarkdownRender& out) {
  const std::size_t n = widths.size();
  std::vector<std::vector<LineRange>> wrapped(n);
  // Starts at 1 so that a row of empty cells still draws a line.
  std::size_t height = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const MarkdownRender& c = cell_at(cells, i);
    if (!c.text.empty()) wrapped[i] = wrap_to_width(c.text, widths[i]);
    height = std::max(height, wrapped[i].size());
  }
  for (std::size_t line = 0; line < height; ++line) {
    for (std::size_t i = 0; i < n; ++i) {
      append_rule(out, "│");
      out.text += ' ';
      // Centres a short cell vertically, rounding up the page: one line in a row of four stands on
      // the second.
      const std::size_t top = (height - wrapped[i].size()) / 2;
      std::optional<LineRange> r;
      if (line >= top && line - top < wrapped[i].size()) r = wrapped[i][line - top];
      const MarkdownRender& c = cell_at(cells, i);
      const std::size_t used = r ? width_of(std::string_view(c.text).substr(r->start, r->end - r->start)) : 0;
      // A wide character can exceed a very narrow column, and the unsigned subtraction would then
      // wrap around.
      const std::size_t gap = widths[i] > used ? widths[i] - used : 0;
      if (!r || r->start == r->end) {
        out.text.append(widths[i], ' ');
      } else {
        const TableAlign a = i < alignments.size() ? alignments[i] : TableAlign::kNone;
        std::size_t left = 0;
        // Header cells are centred whatever the column's alignment. An odd gap leaves the extra
        // space on the right: a gap of 3 splits into 1 and 2.
        if (header || a == TableAlign::kCenter)
          left = gap / 2;
        else if (a == TableAlign::kRight)
          left = gap;
        out.text.append(left, ' ');
        append_table_cell_text(out, c, r->start, r->end, header);
        out.text.append(gap - left, ' ');
      }
      out.text += ' ';
    }
    append_rule(out, "│");
    out.text += '\n';
  }
}

void render_table_grid(const MarkdownTable& t, const std::vector<std::size_t>& widths, MarkdownRender& out) {
  append_rule(out, table_border_line(widths, "┌", "┬", "┐"));
  out.text += '\n';
  render_table_row(t.alignments, t.header, widths, true, out);
  for (const auto& row : t.rows) {
    append_rule(out, table_border_line(widths, "├", "┼", "┤"));
    out.text += '\n';
    render_table_row(t.alignments, row, widths, false, out);
  }
  append_rule(out, table_border_line(widths, "└", "┴", "┘"));
  out.text += '\n';
}

// Cells are neither wrapped nor padded and the header gets no Strong span, so lines may run past
// the width.
void render_table_pipes(const MarkdownTable& t, std::size_t n, MarkdownRender& out) {
  auto row_line = [&](const std::vector<MarkdownRender>& row) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.text += " | ";
      const MarkdownRender& c = cell_at(row, i);
      append_table_cell_text(out, c, 0, c.text.size(), false);
    }
    out.text += '\n';
  };
  row_line(t.header);
  for (const auto& row : t.rows) row_line(row);
}

// Appends the lines of `cell` wrapped at `width`, the first after what is already on the line,
// later ones after `indent` spaces; every line ends with a line break.
void append_wrapped_value(MarkdownRender& out, const MarkdownRender& cell, std::size_t width, std::size_t indent,
                          bool indent_first) {
  const auto ranges = wrap_to_width(cell.text, width);
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    if (k > 0 || indent_first) out.text.append(indent, ' ');
    append_table_cell_text(out, cell, ranges[k].start, ranges[k].end, false);
    out.text += '\n';
  }
}

void render_table_records(const MarkdownTable& t, std::size_t n, std::size_t avail, MarkdownRender& out) {
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    if (r > 0) out.text += '\n';
    std::string title = "── " + std::to_string(r + 1) + " ";
    const std::size_t tw = width_of(title);
    // Fills the title with rule up to the full width: "── 1 " takes 5 columns, so 15 more follow
    // at 20.
    if (tw < avail) repeat(title, "─", avail - tw);
    append_rule(out, title);
    out.text += '\n';
    for (std::size_t i = 0; i < n; ++i) {
      const MarkdownRender& label = cell_at(t.header, i);
      const MarkdownRender& value = cell_at(t.rows[r], i);
      const std::size_t l = width_of(label.text) + 2;
      // A label that takes at most half the width shares its line with the value. "Name" at 40
      // columns takes 6 with its colon and space, so the value wraps at 34 and its later lines are
      // indented by 6.
      if (l <= avail / 2) {
        append_table_cell_text(out, label, 0, label.text.size(), true);
        out.text += ": ";
        append_wrapped_value(out, value, avail > l ? avail - l : 1, l, false);
      } else {
        // One column is held back for the colon after the label's last line.
        const auto label_ranges = wrap_to_width(label.text, avail > 1 ? avail - 1 : 1);
        for (std::size_t k = 0; k < label_ranges.size(); ++k) {
          append_table_cell_text(out, label, label_ranges[k].start, label_ranges[k].end, true);
          if (k + 1 == label_ranges.size()) out.text += ':';
          out.text += '\n';
        }
        append_wrapped_value(out, value, avail > 2 ? avail - 2 : 1, 2, true);
      }
    }
  }
}

}  // namespace

void layout_markdown_table(const MarkdownTable& table, std::size_t width, MarkdownRender& out) {
  std::size_t n = table.header.size();
  // Counts the columns by the widest row, as a row may differ in length from the header.
  for (const auto& row : table.rows) n = std::max(n, row.size());
  if (n == 0) return;
  // The table takes the whole width it is drawn at.
  const std::size_t avail = width;
  if (avail < 16) {
    render_table_pipes(table, n, out);
    return;
  }
  // Starts at 1 so that a column of empty cells still has a width.
  std::vector<std::size_t> natural(n, 1);
  auto measure = [&](const std::vector<MarkdownRender>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // A cell's natural width is that of its widest line, not of its whole text.
      std::size_t pos = 0;
      while (auto line = next_line_without_cr(row[i].text, pos)) natural[i] = std::max(natural[i], width_of(*line));
    }
  };
  measure(table.header);
  for (const auto& row : table.rows) measure(row);
  // The frame takes n + 1 bars and two spaces per column: 7 columns for a table of two.
  const std::size_t cost = 3 * n + 1;
  const std::size_t room = avail > cost ? avail - cost : 0;
  const std::size_t natural_sum = std::accumulate(natural.begin(), natural.end(), std::size_t{0});
  std::vector<std::size_t> widths;
  if (natural_sum <= room) {
    widths = natural;
  } else {
    std::vector<std::size_t> minimum(n);
    for (std::size_t i = 0; i < n; ++i) minimum[i] = std::min(natural[i], kMinimumColumn);
    const std::size_t min_sum = std::accumulate(minimum.begin(), minimum.end(), std::size_t{0});
    if (min_sum <= room) {
      // What the minimums leave over is shared in proportion to what each column lacks. Natural
      // widths 18, 13 and 28 in a room of 30 start at 8 each with 6 over; the shares are 1, 0 and
      // 3, and the last 2 go to the third and first columns, giving 10, 8 and 12.
      const std::size_t extra = room - min_sum;
      std::vector<std::size_t> want(n);
      std::size_t total_want = 0;
      for (std::size_t i = 0; i < n; ++i) total_want += (want[i] = natural[i] - minimum[i]);
      widths = minimum;
      // Holds whenever this point is reached, because the natural widths exceed the room and the
      // minimums do not; it also guards the division.
      if (total_want > 0) {
        std::size_t given = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t share = extra * want[i] / total_want;
          widths[i] += share;
          given += share;
        }
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return want[a] > want[b]; });
        // Rounding down loses less than one column per share, so what is left is smaller than n
        // and a single pass hands it out, neediest columns first.
        std::size_t left = extra - given;
        for (std::size_t i : order) {
          if (left == 0) break;
          if (widths[i] < natural[i]) {
            ++widths[i];
            --left;
          }
        }
      }
    }
  }
  // No widths were set, so not even the minimums fit. Records need body rows to show; a table with
  // only a header falls back to pipes.
  if (widths.empty()) {
    if (table.rows.empty()) {
      render_table_pipes(table, n, out);
    } else {
      render_table_records(table, n, avail, out);
    }
    return;
  }
  // A table with only a header stays a grid however tall it gets, since records would print
  // nothing for it.
  if (!table.rows.empty()) {
    auto too_tall = [&](const std::vector<MarkdownRender>& row) {
      for (std::size_t i = 0; i < row.size() && i < n; ++i)
        if (!row[i].text.empty() && wrap_to_width(row[i].text, widths[i]).size() >= kCellLinesForRecords) return true;
      return false;
    };
    bool tall = too_tall(table.header);
    for (const auto& row : table.rows) tall = tall || too_tall(row);
    if (tall) {
      render_table_records(table, n, avail, out);
      return;
    }
  }
  render_table_grid(table, widths, out);
}

}  // namespace tevra::tui
