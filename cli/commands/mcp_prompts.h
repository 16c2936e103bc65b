// The two questions `pavix mcp add` may ask: a single choice and a line of text, drawn on
// standard error and answered with the keyboard. Both need a terminal on standard input and
// standard error; without one they fail with "not a terminal".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::cli {

// The index of the chosen item; the first is highlighted at the start. Up and down move,
// Enter chooses; Ctrl-C or Esc fail with "interrupted".
std::expected<std::size_t, std::string> prompt_choice(std::string_view title, const std::vector<std::string>& items);

// A non-empty line, taken as typed (Enter on an empty line asks again). Ctrl-C fails.
std::expected<std::string, std::string> prompt_text(std::string_view label);

}  // namespace tevra::cli
