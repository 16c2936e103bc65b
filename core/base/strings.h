// Small text helpers shared across areas: splitting, joining, ASCII case folding, replacement
// and hex output. Byte-oriented; for character-aware work see utf8.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::base {

// Pieces of `s` between occurrences of `sep` (non-empty); empty pieces are kept, so
// split("a,,b", ",") gives {"a", "", "b"} and split("", ",") gives {""}.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// The pieces joined with `sep` between them.
std::string join(std::span<const std::string_view> parts, std::string_view sep);
std::string join(std::span<const std::string> parts, std::string_view sep);

// `s` with A-Z turned into a-z; other bytes unchanged.
std::string ascii_lowercase(std::string_view s);
// True when `a` and `b` are equal ignoring ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

// The one reading of a boolean environment switch: the value trimmed of white space and ASCII
// lower-cased; "1", "true", "yes" and "on" switch on, "0", "false", "no" and "off" switch off,
// anything else is neither.
bool switch_on(std::string_view value);
bool switch_off(std::string_view value);
// The stricter reading of a switch that only a plain yes turns on: "1", "true" or "yes" after
// the same trimming and lower-casing; "on" is not one of them.
bool switch_yes(std::string_view value);

// `s` with every non-overlapping occurrence of `from` (non-empty), left to right, replaced.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Lower-case hex of any byte string.
std::string hex_lower(std::span<const std::uint8_t> data);

// The decimal digits of `n` with "," between each group of three from the right (1234567 →
// "1,234,567").
std::string format_with_thousands_sep(std::uint64_t n);

// The line feeds to put between text ending in `tail` and `next` so that `next` starts a
// paragraph of its own: "\n\n" less those already at the end of `tail` and the start of `next`.
std::string paragraph_gap(std::string_view tail, std::string_view next);

}  // namespace tevra::base
