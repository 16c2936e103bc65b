/*
 * Builds the control sequences that take parameters and returns them as strings; writing them is
 * left to the caller.
 */
#include "ui/term/sequences.h"

#include <fmt/format.h>

#include "core/base/base64.h"

namespace tevra::term::seq {

// Terminals count from 1 and take the row first: column 4, row 2 gives ESC [3;5H.
std::string move_to(std::uint16_t column, std::uint16_t row) {
  return fmt::format("\x1b[{};{}H", unsigned{row} + 1, unsigned{column} + 1);
}
std::string scroll_region(std::uint16_t top, std::uint16_t bottom) {
  return fmt::format("\x1b[{};{}r", unsigned{top} + 1, unsigned{bottom} + 1);
}
std::string scroll_up(std::uint16_t n) { return fmt::format("\x1b[{}S", n); }
std::string scroll_down(std::uint16_t n) { return fmt::format("\x1b[{}T", n); }

std::string osc52_copy(std::string_view text, OscEnd end) {
  std::string out = "\x1b]52;c;";
  out += base::base64_encode(text);
  out += end == OscEnd::kSt ? "\x1b\\" : "\x07";
  return out;
}

}  // namespace tevra::term::seq
