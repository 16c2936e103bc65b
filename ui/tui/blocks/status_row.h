// The status row above the bottom pane: what the agent is doing, the running background tasks,
// or, while one is open, the box the table of boxes draws there (the compaction proposal, the
// effort picker: their rows and drawing live with each box, app/compaction_box, app/effort_box).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/term/buffer.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"

namespace tevra::tui {

struct StatusLabel {
  std::string text;
  std::string details;
  bool animated = false;
};
std::optional<StatusLabel> render_status_line(app::TuiApp& app);
// Running background tasks, read at most every 0.4 s.
std::uint64_t refresh_background_status(app::TuiApp& app);
// A second Ctrl-C within two seconds ends the program; until then the row says so.
bool ctrl_c_pending(const app::TuiApp& app);
// The rows the status row takes for the area the frame's regions share (two when the open box's
// keys wrap).
std::uint16_t status_rows(const app::TuiApp& app, term::Rect area);
void render_status_row(term::Rect area, term::Frame& frame, app::TuiApp& app);

}  // namespace tevra::tui
