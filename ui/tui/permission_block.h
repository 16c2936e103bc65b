// The two decision blocks of the bottom pane: the permission request (title, the request's body,
// "是否继续？" and the answer options in a rounded box, shedding its least important lines when
// the pane is short) and the plan decision. Both draw a key hint under the box.
#pragma once

#include <cstdint>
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
  bool more = false;  // a body line of kind Continuation or More
};

// The permission block's lines for an inner width, before fitting.
std::vector<RankedLine> permission_block_lines(const app::PermissionModal& modal, std::size_t inner_width, bool light);
// Removes the least important lines until `height` remain, one "…" line standing for removed
// detail lines.
std::vector<term::Line> fit_ranked_lines(std::vector<RankedLine> lines, std::size_t height, std::size_t inner_width,
                                         bool light);

// Rows the permission block needs: body lines + options + 8.
std::uint16_t permission_block_height(const app::PermissionModal& modal);

void render_permission_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app);
void render_plan_decision_block(term::Rect area, term::Buffer& buf, const app::TuiApp& app);

// The rounded box of a decision block and the hint row under it; returns the box's inner area.
term::Rect decision_frame(term::Rect area, term::Buffer& buf, std::string_view hint);

}  // namespace tevra::tui
