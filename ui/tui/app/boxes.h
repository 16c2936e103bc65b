// The UI's boxes as one table. Each box file (`<name>_box.cc`) defines its box once, a `Box`:
// its name, where it is drawn and its rank there, its place in the order keys go to open boxes,
// when it is open, its rows, its drawing, its key map and its guard against keys typed ahead. The
// frame's heights and drawing, the status row, the key handler and the decision guards all read
// this table; a new box is its own files and one entry in `boxes.cc`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;
struct DecisionKeyGuard;

// Where a box is drawn while it is open.
enum class BoxPlace : std::uint8_t {
  kPane,       // the bottom pane, in place of the composer
  kStatusRow,  // the status row, in place of the turn's status
  kFrame,      // the whole usable frame, in place of every region
};

// How a key other than Enter, Esc and Ctrl+C works a box.
enum class BoxKeyUse : std::uint8_t {
  kNone,  // none of its keys
  kPick,  // moves among or picks its answers (or its questions), answering nothing
  kView,  // shows more of what it asks about: scrolls, expands
};

struct Box {
  std::string_view name;
  BoxPlace place = BoxPlace::kPane;
  // Of the open boxes of one place the one of the lowest rank is drawn there.
  std::uint8_t draw_rank = 0;
  // Keys go to the open box of the lowest rank, which is not always the pane's owner: a panel
  // such as the help or the /btw answer takes them before a box that waits under it.
  std::uint8_t key_rank = 0;
  // While open the composer's editing keys and paste go nowhere.
  bool covers_composer = false;
  bool (*open)(const TuiApp& app) = nullptr;
  // Open but leaving its place to what is drawn there otherwise (the plan decision while the
  // composer takes the feedback); none: never.
  bool (*hidden)(const TuiApp& app) = nullptr;
  // Its rows (in the bottom pane without the footer) for the area the frame's regions share; none
  // for a box over the whole frame.
  std::uint16_t (*rows)(const TuiApp& app, term::Rect area) = nullptr;
  void (*draw)(term::Rect area, term::Frame& frame, TuiApp& app) = nullptr;
  // One key press while the box takes the keys; false passes the key on to the composer.
  bool (*keys)(TuiApp& app, KeyActions& actions, const term::KeyEvent& key) = nullptr;
  // The guard of what the box decides, armed at its opening; none when it decides nothing.
  DecisionKeyGuard* (*guard)(TuiApp& app) = nullptr;
  // What a key other than Enter, Esc and Ctrl+C does to the box now; none: none of its keys.
  BoxKeyUse (*key_use)(const TuiApp& app, const term::KeyEvent& key) = nullptr;
  // The box has a text field with the focus, which takes typing as text; none: never.
  bool (*takes_text)(const TuiApp& app) = nullptr;
};

// A key map that takes every key it is given.
template <void (*Keys)(TuiApp&, KeyActions&, const term::KeyEvent&)>
bool takes_every_key(TuiApp& app, KeyActions& actions, const term::KeyEvent& key) {
  Keys(app, actions, key);
  return true;
}

// Every box, by its draw rank, and by its key rank.
std::span<const Box* const> boxes_by_draw_rank();
std::span<const Box* const> boxes_by_key_rank();

// The open box drawn at `place`; none leaves the place to what is drawn there otherwise.
const Box* drawn_box(const TuiApp& app, BoxPlace place);
// The open box that owns the bottom pane; none leaves it to the composer.
const Box* pane_owner(const TuiApp& app);
// The open box that takes the keys; none leaves them to the composer.
const Box* key_owner(const TuiApp& app);

}  // namespace tevra::tui::app
