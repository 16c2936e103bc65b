// One frame of the full-screen UI: the regions (transcript, sub-agent panel, status row, todo
// panel, bottom pane with the footer, completion popup), their heights and precedence, the
// transcript (all of it in full screen, only the streaming text inline) and the footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/term/buffer.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

struct BottomPaneLayout {
  term::Rect bottom_pane;
  term::Rect bottom_margin;
  term::Rect todo;
  term::Rect status;
  term::Rect subagents;
  term::Rect transcript;
  term::Rect popup;
  // The bottom pane's last row is the footer's (full screen); a box the pane cannot hold whole
  // takes that row as well.
  bool footer = false;
};

// The regions of `area` top to bottom; `footer_row` adds the footer row to the bottom pane
// (full screen), where the popup takes no row of its own. A box that owns the bottom pane and
// does not fit takes the rows the rest would leave blank: the margin, the spacer, the todo
// panel's row, the sub-agent panel, the status row and the footer, in that order.
BottomPaneLayout compute_bottom_pane_layout(term::Rect area, app::TuiApp& app, bool footer_row);
// The area the frame's blocks are drawn in: full screen keeps a margin of two columns on each
// side once the terminal is 40 columns wide. Text is wrapped and committed at its width.
term::Rect inset_area(term::Rect area, bool fullscreen);

// The bottom pane's height without the footer row, by what owns it.
std::uint16_t bottom_pane_height(const app::TuiApp& app, term::Rect area);
// The popup's height: 0 without a completion, else min(items, 8) + 2.
std::uint16_t popup_height(app::TuiApp& app, std::optional<app::CompletionPopup>* popup = nullptr);

// Draws one frame: regions, blocks, status row, footer (full screen) and popup.
void render_frame(term::Frame& frame, app::TuiApp& app, bool fullscreen);
// The bottom pane with the footer in its last row (full screen); without `footer` the pane only.
void render_footer(term::Rect area, term::Frame& frame, app::TuiApp& app, bool overlay, bool footer = true);
// The block that owns the bottom pane.
void render_bottom_blocks(term::Rect area, term::Frame& frame, app::TuiApp& app, bool overlay);

// The streaming answer text as display lines for width `w` (cached by text, width,
// continuation and theme).
const std::vector<term::Line>& streaming_lines(app::TuiApp& app, std::uint16_t w, bool continuation);

}  // namespace tevra::tui
