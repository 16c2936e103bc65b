// One frame drawn inside a synchronized update (the terminal shows it at once), with the
// recovery from cursor-position time-outs: one immediate full retry, then the frame is deferred
// and the next draw repaints every cell. The UI's draw step wraps its renderer in this.
#pragma once

#include <expected>
#include <functional>

#include "ui/term/error.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

enum class DrawOutcome { kDrawn, kDeferred };

// `pending_redraw` set on entry makes this draw forget the previous frame (and is cleared);
// a deferred draw sets it. `render` may run twice.
std::expected<DrawOutcome, term::TermError> draw_synchronized(term::Terminal& terminal,
                                                              const std::function<void(term::Frame&)>& render,
                                                              bool& pending_redraw);

}  // namespace tevra::tui
