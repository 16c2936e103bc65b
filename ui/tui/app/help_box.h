// The /help panel, one box over the whole usable frame: what it holds, its keys and its drawing
// (the tab row, the overview's scrolled text or a command list of two-line entries with its
// selection window and markers, and the key hint). Opened by the /help command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

// /help's panel: the built-in and custom command rows, the overview's scroll, the list tabs'
// highlighted row, the tab (0 overview, 1 built-in commands, 2 custom commands).
struct HelpPanel {
  std::vector<std::pair<std::string, std::string>> builtins;
  std::vector<std::pair<std::string, std::string>> customs;
  std::uint64_t scroll = 0;
  std::uint64_t selection = 0;
  std::uint8_t tab = 0;
  // Body rows and width of the last drawn frame (the keys bound the scroll by them).
  std::uint16_t body_rows = 13;
  std::uint16_t body_width = 78;
};

// Opens the panel with the command rows /help listed.
void open_help_box(TuiApp& app, HelpPanel panel);

// The help panel: tabs, scrolling of the overview, the command lists' highlighted row.
void help_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The box in the UI's table of boxes.
extern const Box kHelpBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

void render_help_panel(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
