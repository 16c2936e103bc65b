// The session's reasoning-effort setting as the UI keeps it (`TuiApp::effort`, the agent's
// `EffortOverride` byte) and its picker, a box drawn in the status row: what it holds, open, move,
// commit, its keys, its rows and its drawing (the five levels, the current one bracketed, and the
// key hint, on a second row when the first is too narrow), and the "/effort" command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/protocol/events.h"
#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;
struct SubmitOutcome;

// The reasoning-effort picker: item codes 0 inherit, 1 off, 2 low, 3 medium, 4 high.
struct EffortPicker {
  std::array<std::uint8_t, 5> items{0, 1, 2, 3, 4};
  std::size_t cursor = 0;
  std::uint8_t opened_with = 3;
};

// The setting an item code of the picker stands for (0 inherit, 1 off, 2 low, 3 medium, 4 high).
std::uint8_t effort_item_setting(std::uint8_t item);
// The picker over all five items, the cursor on the current setting (an open picker is replaced).
void open_effort_picker(TuiApp& app);
// Moves the cursor by `delta`, wrapping.
void effort_picker_move(TuiApp& app, std::int32_t delta);
// Closes the picker; a changed level becomes the setting and its command comes back.
std::optional<protocol::AgentCommand> effort_picker_commit(TuiApp& app);
// "/effort" with or without an argument; none when the text is not this command.
std::optional<SubmitOutcome> effort_command(TuiApp& app, std::string_view text);

// The picker's keys: arrows move, Enter commits a changed level, Esc closes.
void effort_picker_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The box in the UI's table of boxes.
extern const Box kEffortBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

// The status row's rows while the picker is open: two when the key hint does not fit beside the
// levels.
std::uint16_t effort_box_rows(const app::TuiApp& app, term::Rect area);
void render_effort_row(term::Rect area, term::Buffer& buf, const app::TuiApp& app);

}  // namespace tevra::tui
