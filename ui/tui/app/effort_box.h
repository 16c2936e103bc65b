// The session's reasoning-effort setting as the UI keeps it (`TuiApp::effort`, the agent's
// `EffortOverride` byte) and its picker: open, move, commit, and the "/effort" command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/protocol/events.h"
#include "ui/tui/app/app.h"

namespace tevra::tui::app {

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

}  // namespace tevra::tui::app
