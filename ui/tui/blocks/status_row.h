// The status row above the bottom pane: what the agent is doing, the running background tasks,
// or, while one is open, the effort picker or the compaction proposal (their drawing lives with
// each box: app/effort_box, app/compaction_box).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ui/term/buffer.h"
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
// The rows the status row takes at `width` (two when the effort picker's hint wraps).
std::uint16_t status_rows(const app::TuiApp& app, std::uint16_t width);
void render_status_row(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
