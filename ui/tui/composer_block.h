// The composer block: the bordered prompt input with its glyph, placeholder and mode label, and
// above it the rows of context (attachments, a size note for long input, waiting steer
// messages). Drawn when nothing else owns the bottom pane.
#pragma once

#include <cstdint>
#include <optional>

#include "ui/term/buffer.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

// Rows above the box: the attachment row, the long-input row and up to three steer rows.
std::uint16_t composer_extra_rows(const app::TuiApp& app);
// The box's rows: the composer's lines (at least one) and the two borders.
std::uint16_t composer_box_rows(const app::TuiApp& app);

// Draws the block; `overlay` draws it unfocused. Returns where the terminal cursor goes, if the
// text cursor is visible.
std::optional<term::Position> render_composer_block(term::Rect area, term::Buffer& buf, app::TuiApp& app, bool overlay);

}  // namespace tevra::tui
