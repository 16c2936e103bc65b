// Key maps of the boxes whose keys do not live with the box yet: the effort picker and the
// compaction proposal (a box that is one unit, such as the rewind picker or the question form,
// holds its map in its own <name>_box files). The key
// handler hands each key to the open box in its fixed order; these are the maps the UI installs.
#pragma once

#include "ui/term/event.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

// The effort picker: arrows move, Enter commits a changed level, Esc closes.
void effort_picker_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The compaction proposal: accept (Enter, a, y), reject (Esc, d, n) or ignore (i); letters with
// no modifier or Shift alone.
void compaction_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// `hooks` with every empty box map filled by the maps above and those of the boxes that are one
// unit each.
void install_box_key_hooks(KeyHooks& hooks);

}  // namespace tevra::tui::app
