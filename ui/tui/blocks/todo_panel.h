// The todo panel below the status row: the agent's task list with the item in progress
// animated, a window around the item in focus, and a summary line.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// Rows the panel takes (0 hides it): the items shown and two more; the frame caps it.
std::uint16_t todo_panel_rows(const app::TuiApp& app, std::uint16_t width);
// The panel's lines for a region `height` rows and `width` columns; `busy` hangs the first row
// from the status row.
std::vector<term::Line> todo_panel_lines(const app::TuiApp& app, std::size_t height, std::size_t width, bool busy);

void render_todo_panel(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
