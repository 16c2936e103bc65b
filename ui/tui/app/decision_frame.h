// The two decision blocks of the bottom pane: the permission request (title, the request's body,
// "是否继续？" and the answer options in a rounded box, shedding its least important lines when
// the pane is short) and the plan decision. Both draw a key hint under the box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/style.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// A display line with its importance: 0 most important, 7 least.
struct RankedLine {
  term::Line line;
  std::uint8_t rank = 7;
  bool more = false;     // a body line of kind Continuation or More
  bool command = false;  // a row of the permission request's command
  bool continued = false;  // a command row that continues the command's line above it
};

// The permission block's lines for an inner width, before fitting. Command lines wrap at the
// width: a command's end must never be cut off.
std::vector<RankedLine> permission_block_lines(const app::PermissionModal& modal, std::size_t inner_width, bool light);
// Removes the least important lines until `height` remain, one "…" line standing for removed
// detail lines.
std::vector<term::Line> fit_ranked_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                         bool light);

// The permission block fitted to its box. The question and every option stay longest; a command
// that does not fit keeps its head and its tail around a "… N lines hidden …" row, or, once
// expanded, shows a window from `scroll` with a row for what lies above and below it.
struct CommandView {
  bool expanded = false;
  std::size_t scroll = 0;
};
struct FittedPermission {
  std::vector<term::Line> lines;
  std::size_t command_hidden = 0;      // command rows not shown
  std::size_t command_window = 0;      // rows the command was given
  std::size_t command_max_scroll = 0;  // the largest useful scroll of the expanded view
};
FittedPermission fit_permission_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                      bool light, CommandView view = {});
// The key hint under the permission box (the Ctrl+O key while a command is cut); on a narrow
// screen hint_rows wraps it between its keys, so none is lost.
std::string permission_hint(const app::PermissionModal& modal, const FittedPermission& fitted);

// Rows the permission block needs at a pane width: its lines + 4 (borders, hint, a free row).
std::uint16_t permission_block_height(const app::PermissionModal& modal, std::size_t width);
// Whether the block in a pane of `rows` rows keeps everything but its title and blank lines.
bool permission_block_fits(const app::PermissionModal& modal, std::size_t width, std::uint16_t rows);

void render_permission_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app);
void render_plan_decision_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app);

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
