// The UI's boxes as one table. Each box file (`<name>_box.cc`) defines its box once, a `Box`:
// its name, its place in the bottom pane and in the order keys go to open boxes, when it is open,
// its rows, its drawing, its key map and its guard against keys typed ahead. The frame's heights
// and drawing, the key handler and the decision guards all read this table; a new box is its own
// files and one entry in `boxes.cc`.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;
struct DecisionKeyGuard;

struct Box {
  std::string_view name;
  // Of the open boxes in the bottom pane the one of the lowest rank owns it; kNotInPane for the
  // boxes drawn elsewhere (the help over the whole frame, the effort picker and the compaction
  // proposal on the status row).
  std::uint8_t pane_rank = 0;
  // Keys go to the open box of the lowest rank, which is not always the pane's owner: a panel
  // such as the help or the /btw answer takes them before a box that waits under it.
  std::uint8_t key_rank = 0;
  // While open the composer's editing keys and paste go nowhere.
  bool covers_composer = false;
  bool (*open)(const TuiApp& app) = nullptr;
  // Open but leaving the pane to the composer (the plan decision while the composer takes the
  // feedback); none: never.
  bool (*hidden)(const TuiApp& app) = nullptr;
  // The bottom pane's rows (without the footer) for the area the frame's regions share.
  std::uint16_t (*rows)(const TuiApp& app, term::Rect area) = nullptr;
  void (*draw)(term::Rect area, term::Frame& frame, TuiApp& app) = nullptr;
  // One key press while the box takes the keys; false passes the key on to the composer.
  bool (*keys)(TuiApp& app, KeyActions& actions, const term::KeyEvent& key) = nullptr;
  // The guard of what the box decides, armed at its opening; none when it decides nothing.
  DecisionKeyGuard* (*guard)(TuiApp& app) = nullptr;
};

inline constexpr std::uint8_t kNotInPane = 0xff;

// A key map that takes every key it is given.
template <void (*Keys)(TuiApp&, KeyActions&, const term::KeyEvent&)>
bool takes_every_key(TuiApp& app, KeyActions& actions, const term::KeyEvent& key) {
  Keys(app, actions, key);
  return true;
}

// Every box, by its pane rank (those drawn elsewhere last), and by its key rank.
std::span<const Box* const> boxes_by_pane_rank();
std::span<const Box* const> boxes_by_key_rank();

// The open box that owns the bottom pane; none leaves it to the composer.
const Box* pane_owner(const TuiApp& app);
// The open box that takes the keys; none leaves them to the composer.
const Box* key_owner(const TuiApp& app);

}  // namespace tevra::tui::app
