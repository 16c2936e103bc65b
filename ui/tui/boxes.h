// The boxes of the bottom pane as one table: when each is open, which of the open ones owns the
// pane, the rows it takes, how it is drawn and its key map. The frame's heights and drawing and
// the loop's key maps read it. A new box is one pair of files (its state, keys, rows and drawing)
// and one row here; the composer owns the pane while no box is open.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ui/term/buffer.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui {

struct PaneBox {
  std::string_view name;
  bool (*open)(const app::TuiApp& app);
  // The bottom pane's rows (without the footer) for the area the frame's regions share.
  std::uint16_t (*rows)(const app::TuiApp& app, term::Rect area);
  void (*draw)(term::Rect area, term::Frame& frame, app::TuiApp& app);
  // The box's key map and the loop's slot for it; none where the key handler owns the keys (the
  // permission box). Keys go by the key handler's own order, not the table's: a panel such as
  // the help or the /btw answer takes the keys before a box that waits under it.
  void (*keys)(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent& key);
  app::BoxKeyHandler app::KeyHooks::*hook;
};

// The open box that owns the bottom pane; none leaves it to the composer.
const PaneBox* pane_owner(const app::TuiApp& app);
// Fills each empty slot of `hooks` with its box's key map.
void install_pane_box_keys(app::KeyHooks& hooks);

}  // namespace tevra::tui
