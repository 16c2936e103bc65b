// The text of one log line, shared by every output (debug.log and the trace file):
// "<time> <LEVEL> <target>: <message> name=value ...\n", with control characters escaped.
#pragma once

#include <string>
#include <string_view>

#include "core/log/event.h"

namespace tevra::log {

// Appends `text`, writing BEL, BS, FF, ESC and DEL as "\x07".."\x7f" and U+0080..U+009F as
// "\u{80}".."\u{9f}", so no line can carry a terminal escape sequence. Everything else,
// line feeds and tabs included, is copied unchanged.
void append_escaped(std::string& out, std::string_view text);

// One complete line ending in a line feed. `time_text` is the event's UTC time as
// 2025-03-01T08:15:02.123456Z.
std::string format_line(std::string_view time_text, const Event& event);

}  // namespace tevra::log
