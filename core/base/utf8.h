// UTF-8 helpers for text that arrives from outside (tool output, files, the model): checking,
// lossy repair, cutting to a byte budget without splitting a character, Unicode white-space
// trimming and terminal display width. Used by nearly every area that handles user-visible text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tevra::base {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One step of decoding: a scalar value, or one maximal invalid subpart (valid == false,
// scalar == kReplacementChar). `length` is at least 1 unless the input was empty.
struct Utf8Step {
  char32_t scalar = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the character (or maximal invalid subpart) that starts at `pos`.
Utf8Step utf8_decode_at(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF append U+FFFD.
void utf8_append(std::string& out, char32_t c);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool utf8_is_valid(std::string_view s);
// The same without the processor's vector instructions (for tests that hold the two together).
bool utf8_is_valid_portable(std::string_view s);

// `s` with each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

// The scalar values of `s`, invalid subparts read as U+FFFD.
std::u32string utf8_to_scalars(std::string_view s);

// Number of scalar values in `s`; each invalid subpart counts as one.
std::size_t utf8_count(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
// An invalid subpart is treated as one character, so it is never split either.
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes);

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `s` without leading and trailing Unicode White_Space. U+FEFF is not white space.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

// Terminal columns `c` takes on its own: 0 for control and combining characters, 2 for wide ones.
// Text is measured by cluster (display_width, grapheme_width in grapheme.h), never by summing
// this over its characters.
int char_width(char32_t c);

// Terminal columns `s` takes: the sum of grapheme_width over its clusters (invalid subparts
// show as U+FFFD, one column each).
std::size_t display_width(std::string_view s);

}  // namespace tevra::base
