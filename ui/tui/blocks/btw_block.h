// The /btw side question's answer in the bottom pane: an amber box titled with the question, the
// answer streamed so far (scrolled by the panel's offset) and its key hint; a one-line status
// when the pane is too short for the box.
#pragma once

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

void render_btw_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
