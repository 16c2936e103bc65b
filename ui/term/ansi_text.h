// Text with SGR colour sequences (command output) turned into styled lines. Only colours and
// attributes are kept: every other escape sequence and control character is dropped, and so are
// underline colours, so command output can never forge the UI's link markers.
#pragma once

#include <string_view>

#include "ui/term/style.h"

namespace tevra::term {

// One Line per "\n"-separated piece of `text` (a "\r" before the "\n" is dropped).
Text ansi_to_text(std::string_view text);

}  // namespace tevra::term
