// The SGR and cursor bytes a back end writes for cells: modifier differences, colour commands
// and underline colours. Shared by the toolkit's plain back end and the UI's own back end.
#pragma once

#include <string>

#include "ui/term/style.h"

namespace tevra::term::ansi {

// The SGR codes that turn modifier set `from` into `to` (nothing when equal). The hidden
// modifier is never written.
void append_modifier_diff(std::string& out, Modifiers from, Modifiers to);
// One SGR command setting foreground and background.
void append_colors(std::string& out, const Color& fg, const Color& bg);
// The underline colour in the colon form (58:5:i, 58:2::r:g:b; 59 for the default): terminals
// that do not know SGR 58 skip a colon group whole, while the semicolon form would leave them
// reading the colour's numbers as other attributes (2 dim, 5 blink).
void append_underline_color(std::string& out, const Color& c);
// The foreground SGR parameter text of a colour ("31", "38;5;196", "38;2;1;2;3", "39").
std::string fg_param(const Color& c);
std::string bg_param(const Color& c);

}  // namespace tevra::term::ansi
