// The control sequences the UI writes: screen modes, cursor, clears, scroll regions, clipboard.
// Kept in one place so teardown and the crash handler write exactly what set-up undoes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevra::term::seq {

inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kBeginSync = "\x1b[?2026h";
inline constexpr std::string_view kEndSync = "\x1b[?2026l";
// Press/release (1000), drag (1002) and the SGR coordinates (1006).
inline constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
inline constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view kFocusOn = "\x1b[?1004h";
inline constexpr std::string_view kFocusOff = "\x1b[?1004l";
// Progressive keyboard enhancement: disambiguate escape codes (1), report event types (2),
// report alternate keys (4).
inline constexpr std::string_view kPushKeyboardFlags = "\x1b[>7u";
inline constexpr std::string_view kPopKeyboardFlags = "\x1b[<1u";
inline constexpr std::string_view kClearAll = "\x1b[2J";
inline constexpr std::string_view kClearAfterCursor = "\x1b[J";
inline constexpr std::string_view kClearLine = "\x1b[2K";
inline constexpr std::string_view kClearUntilNewLine = "\x1b[K";
inline constexpr std::string_view kResetScrollRegion = "\x1b[r";
inline constexpr std::string_view kCursorPositionQuery = "\x1b[6n";
inline constexpr std::string_view kResetAttributes = "\x1b[0m";

// Zero-based column and row.
std::string move_to(std::uint16_t column, std::uint16_t row);
// Rows top..bottom inclusive, zero-based.
std::string scroll_region(std::uint16_t top, std::uint16_t bottom);
std::string scroll_up(std::uint16_t n);
std::string scroll_down(std::uint16_t n);

enum class OscEnd { kSt, kBel };
// OSC 52: puts `text` on the clipboard ("c"), Base64-encoded, ended by ST or BEL.
std::string osc52_copy(std::string_view text, OscEnd end);

}  // namespace tevra::term::seq
