// The add-directory input in the bottom pane: a grey box with the title, the note on what the
// agent may do there, the path field, the key hint, an error line and the folder completions.
#pragma once

#include <optional>

#include "ui/term/buffer.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

void render_add_dir_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);
// Where the terminal cursor goes in the path field drawn into `area`.
std::optional<term::Position> add_dir_cursor_position(term::Rect area, const app::TuiApp& app);

}  // namespace tevra::tui
