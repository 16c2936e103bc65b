// The /help panel over the whole usable frame: the tab row, the overview's scrolled text or a
// command list of two-line entries with its selection window and markers, and the key hint.
#pragma once

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

void render_help_panel(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
