// Ctrl+B: moves work to the background. A running sub-agent call is detached from the live
// view; otherwise the running foreground turn is handed, through the context's `dispatch_turn`
// (which the session's start binds to the engine's side), to a sibling agent that goes on in the
// background (its metadata file, a record in the session log, a monitor feeding the loop's
// background channel). The UI's own turn is interrupted first and the hand-over waits for its
// end: the sibling then starts from the whole turn as the session log holds it, each call the
// interrupt stopped marked interrupted with its output so far, so nothing runs a second time
// without the model knowing. Then the next queued command goes out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ui/tui/app/keys.h"

namespace tevra::tui {

inline constexpr std::size_t kBackgroundLabelChars = 60;

// The first 60 characters of `prompt`, with "…" when it was longer.
std::string background_label(std::string_view prompt);

void background_on_ctrl_b(app::TuiApp& app, app::KeyActions& actions, const term::KeyEvent& key);

}  // namespace tevra::tui
