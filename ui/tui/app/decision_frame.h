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
  bool command = false;    // a row of the permission request itself (header, fields, command)
  bool continued = false;  // a request row that continues the request's line above it
  int option = -1;         // a row of the permission box's answer of that index
};

// What of a decision's text (a command, a plan, what a folder's trust lets in) has been on screen:
// a box offers the answers that approve it only once every row has been drawn. Rows are counted
// at `width`; once all were drawn at some width the text stays seen, its words being the same.
struct DecisionSight {
  std::size_t width = 0;
  std::vector<bool> seen;
  bool all = false;
  // A frame drew `shown` of the text's `total` rows laid out at `width`.
  void note(std::size_t width, std::size_t total, const std::vector<std::size_t>& shown);
};

// A decision's text in the rows a box has for it: whole when it fits; else, collapsed, its head
// and its tail around a row counting what is hidden (the tail gets the odd row: a command's end
// is where a harmless-looking head hides its harm; with fewer than three rows only the end), or,
// expanded, a window from `scroll` with a row for what lies above and below it. `starts[i]`:
// row i begins a line of the text, so the hidden part is counted in lines when it can be.
struct DecidedWindow {
  std::vector<term::Line> lines;
  std::vector<std::size_t> shown;  // the text's rows drawn
  std::size_t hidden = 0;          // the text's rows not drawn
  std::size_t window = 0;          // rows the text was given
  std::size_t max_scroll = 0;      // the largest useful scroll of the expanded view
};
DecidedWindow decided_window(std::vector<term::Line> rows, const std::vector<bool>& starts, std::size_t room,
                             bool expanded, std::size_t scroll);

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
