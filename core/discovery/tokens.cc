/*
 * Finds runs of ASCII letters and digits, cuts each run into pieces at case and digit borders, and
 * collects the lowercased pieces in order of first appearance.
 */
#include "core/discovery/tokens.h"

#include <algorithm>

namespace tevra::discovery {
namespace {

// Plain ranges keep the result independent of the locale, and bytes of multi-byte UTF-8 characters
// fall outside all of them.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return is_lower(c) || is_upper(c); }
bool is_word(char c) { return is_alpha(c) || is_digit(c); }

void push_piece(std::vector<std::string>& out, std::string_view piece) {
  std::string lower(piece);
  for (char& c : lower) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  // Compared after lowercasing, so "file" and "File" give one token.
  if (std::find(out.begin(), out.end(), lower) == out.end()) out.push_back(std::move(lower));
}

void split_segment(std::vector<std::string>& out, std::string_view seg) {
  std::size_t start = 0;
  for (std::size_t j = 1; j < seg.size(); ++j) {
    char p = seg[j - 1];
    char c = seg[j];
    // The last condition ends an acronym before its final capital: in "JSONValue" the cut falls at
    // V, because a lowercase letter follows it.
    bool cut = (is_lower(p) && is_upper(c)) || (is_digit(p) && is_alpha(c)) || (is_alpha(p) && is_digit(c)) ||
               (is_upper(p) && is_upper(c) && j + 1 < seg.size() && is_lower(seg[j + 1]));
    if (cut) {
      push_piece(out, seg.substr(start, j - start));
      start = j;
    }
  }
  push_piece(out, seg.substr(start));
}

}  // namespace

std::vector<std::string> discovery_tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_word(text[j])) ++j;
    split_segment(out, text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> opt_tokenize(const std::optional<std::string>& text) {
  if (!text) return {};
  return discovery_tokenize(*text);
}

}  // namespace tevra::discovery
