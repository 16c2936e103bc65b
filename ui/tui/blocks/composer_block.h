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
// The composer box's rows for a frame area of `width` x `height`: the text wrapped at the box's
// text column, at most a third of the height (never under three text rows), plus the borders.
std::uint16_t composer_box_rows(const app::TuiApp& app, std::uint16_t width, std::uint16_t height);

// Draws the block; `overlay` draws it unfocused. Returns where the terminal cursor goes, if the
// text cursor is visible.
std::optional<term::Position> render_composer_block(term::Rect area, term::Buffer& buf, app::TuiApp& app, bool overlay);

}  // namespace tevra::tui
