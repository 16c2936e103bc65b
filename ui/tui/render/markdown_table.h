// Markdown tables laid out at the render width: a box-drawn grid when the columns fit, one
// record per body row when cells would be too tall or the columns cannot fit, and plain
// pipe-separated rows for very narrow widths. The markdown renderer calls it at a table's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/tui/render/markdown.h"

namespace tevra::tui {

enum class TableAlign : std::uint8_t { kNone, kLeft, kCenter, kRight };

// One table as the parser reported it; each cell is rendered markdown of its own (TABs
// already spaces). Rows may hold fewer cells than the widest one.
struct MarkdownTable {
  std::vector<TableAlign> alignments;
  std::vector<MarkdownRender> header;
  std::vector<std::vector<MarkdownRender>> rows;
};

// Appends the laid-out table to `out` (its cells' spans and links moved along); a table
// without cells appends nothing.
void layout_markdown_table(const MarkdownTable& table, std::size_t width, MarkdownRender& out);

}  // namespace tevra::tui
