// Copying text to the system clipboard: the clipboard programs (wl-copy, then xclip) and the
// terminal's clipboard sequence (OSC 52). The programs are fed off the UI thread and let go of
// afterwards, so one that never reads can neither stall the UI nor stay behind as a zombie.
// Used by the mouse selection and the copy of the last answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::tui {

// The clipboard programs in the order they are tried.
const std::vector<std::vector<std::string>>& clipboard_programs();

// ESC "]52;c;" + the text in standard Base64 + BEL (`bel`) or ESC "\".
std::string osc52_sequence(std::string_view text, bool bel);

// How long a clipboard program may leave its input unread before it is given up on.
inline constexpr std::chrono::milliseconds kClipboardStallLimit{5000};

// Starts the first clipboard program that starts, writes `text` to its standard input (at most
// `stall_limit` without progress), closes it and detaches the program, which is reaped in the
// background whenever it ends. Blocks for the write; returns the program's name, or none when
// no program could be started.
std::optional<std::string> hand_to_clipboard_program(std::string_view text,
                                                     std::chrono::milliseconds stall_limit = kClipboardStallLimit);

// The same on a thread of its own; returns at once.
void hand_to_clipboard_program_async(std::string text);

}  // namespace tevra::tui
