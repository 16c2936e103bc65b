// The rewind picker in the bottom pane: a framed list of the session's checkpoints (a window of at
// most ten rows around the highlighted one), the chosen mode and the key hint.
#pragma once

#include <vector>

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// The picker's lines for an area `width` columns wide.
std::vector<term::Line> rewind_block_lines(const app::RewindPickerState& picker, std::size_t width, bool light);

void render_rewind_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
