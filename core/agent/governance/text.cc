/*
 * Cuts and measures text by decoded UTF-8 characters: the loops count characters while pos
 * advances in bytes. The cuts return views into the caller's text, which must outlive them.
 */
#include "core/agent/governance/text.h"

#include "core/base/utf8.h"

namespace tevra::agent::governance {

std::size_t char_count(std::string_view s) { return base::utf8_count(s); }

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += base::utf8_decode_at(s, pos).length;
  return s.substr(0, std::min(pos, s.size()));
}

std::string_view last_chars(std::string_view s, std::size_t n) {
  const std::size_t total = char_count(s);
  if (n >= total) return s;
  std::size_t skip = total - n;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < skip && pos < s.size(); ++i) pos += base::utf8_decode_at(s, pos).length;
  // The clamp is needed because substr throws when the start lies past the end.
  return s.substr(std::min(pos, s.size()));
}

// Adding 3 before the division rounds up: 0 characters give 0, 1 gives 1 and 5 give 2.
std::uint64_t estimate_tokens_from_chars(std::string_view s) { return (char_count(s) + 3) / 4; }

std::string trimmed(std::string_view s) { return std::string(base::trim_ws(s)); }

bool is_blank(std::string_view s) { return base::trim_ws(s).empty(); }

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace tevra::agent::governance
