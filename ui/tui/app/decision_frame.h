// The drawing the decision boxes share (the permission request, the question form, the plan
// decision, the folder-trust box and the compaction proposal's hint in the status row): the
// rounded frame with its key hint under it, the hint laid out in rows between its keys, and lines
// ranked by importance, which a short pane drops from the least important up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/style.h"

namespace tevra::tui {

// A display line with its importance: 0 most important, 7 least.
struct RankedLine {
  term::Line line;
  std::uint8_t rank = 7;
  bool more = false;       // a body line of kind Continuation or More
  bool command = false;    // a row of the permission request's command
  bool continued = false;  // a command row that continues the command's line above it
};

// Removes the least important lines until `height` remain, one "…" line standing for removed
// detail lines.
std::vector<term::Line> fit_ranked_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                         bool light);

// A key hint laid out in rows of at most `width` columns, cut only between its pieces (at "   "
// and " · "), a piece wider than a row where it must: a narrow box loses none of its keys.
std::vector<std::string> hint_rows(std::string_view hint, std::size_t width);

// The rounded box of a decision block and its hint under it (one row, or as many as hint_rows
// needs: the second takes the free row under the hint, further ones come off the box); returns
// the box's inner area.
term::Rect decision_frame(term::Rect area, term::Buffer& buf, std::string_view hint);
// The inner area decision_frame leaves for a hint of `hint_row_count` rows.
term::Rect decision_inner(term::Rect area, std::size_t hint_row_count);

}  // namespace tevra::tui
