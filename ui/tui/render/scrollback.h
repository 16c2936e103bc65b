// Printing finished transcript lines above the inline viewport, into the terminal's own
// scrollback, and the per-terminal record of what was printed last (the transcript writer uses
// it to decide on blank separator lines). Runs on the UI thread only.
#pragma once

#include <vector>

#include "ui/term/style.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

// Prints `lines` above the viewport while inline_scrollback_active and the viewport is inline
// (drops them otherwise) and updates the record. A failed insertion leaves the record alone.
void scrollback_insert(term::Terminal& terminal, const std::vector<term::Line>& lines);
// Nothing has been printed into this terminal's scrollback yet.
bool scrollback_nothing_printed(const term::Terminal& terminal);
// The last line printed was blank.
bool scrollback_last_line_blank(const term::Terminal& terminal);

}  // namespace tevra::tui
