// Character-based text helpers of context governance: every governance cut and budget counts
// Unicode scalar values, never bytes, and never splits a character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevra::agent::governance {

std::size_t char_count(std::string_view s);
// The first n characters (the whole text when it is shorter).
std::string_view first_chars(std::string_view s, std::size_t n);
// The last n characters.
std::string_view last_chars(std::string_view s, std::size_t n);
// Characters divided by 4, rounded up.
std::uint64_t estimate_tokens_from_chars(std::string_view s);
// Trimmed of Unicode white space.
std::string trimmed(std::string_view s);
bool is_blank(std::string_view s);
// A letter, digit, '-' or '_': the characters of a fact, goal or output id.
bool is_id_char(char c);

}  // namespace tevra::agent::governance
