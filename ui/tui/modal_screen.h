// The full-screen modals' common frame: the alternate screen and a drawing surface of their own
// for the time they are open, and the wait for terminal events in between frames. The main
// loop's queued agent events wait meanwhile. Used by the resume and permissions pickers.
#pragma once

#include <expected>
#include <functional>

#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

class LoopControl;

// Draws with `render`, then waits for the next terminal event; a key press goes to `on_key`,
// which returns true to close. The end of terminal input closes too; a termination signal is
// put back for the loop and closes. On closing the surface is dropped and, unless the UI runs in
// full screen, the alternate screen is left. Errors are the terminal's.
std::expected<void, term::TermError> run_modal_screen(LoopControl& loop,
                                                      const std::function<void(term::Frame&)>& render,
                                                      const std::function<bool(const term::KeyEvent&)>& on_key);

}  // namespace tevra::tui
