// The key maps the UI installs for the boxes: each box holds its own map in its <name>_box files;
// this fills the loop's slots with them. The key handler hands each key to the open box in its
// fixed order (keys.cc).
#pragma once

#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

// `hooks` with every empty box map filled by the map of its box.
void install_box_key_hooks(KeyHooks& hooks);

}  // namespace tevra::tui::app
