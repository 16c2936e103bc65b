// The sub-agent panel above the status row: each sub-agent of the turn with its latest tool
// uses and, while it runs, how to move it to the background.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// The panel's lines; none hides it.
std::vector<term::Line> render_agent_cell(const app::TuiApp& app);
std::uint16_t subagent_panel_rows(const app::TuiApp& app, std::uint16_t width);
void render_subagent_panel(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
