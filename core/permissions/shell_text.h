// Byte-level text tests that the permission checks' shell readers share (risk checks, the
// read-only command list, the splitter and the denial log's rule suggestions).
#pragma once

#include <string_view>
#include <vector>

namespace tevra::permissions {

// Stands, in a subject that rules are matched against, for text bash only knows when it runs the
// line: a computed program name, an expansion, a payload fed on standard input. A pattern that
// could match some text in its place is taken to match (rule.h, permission_rule_could_match).
inline constexpr char kUnknownText = '\x1f';

// The C locale's white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether `word` is one of the space-separated words of `list`.
inline bool word_in_list(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < list.size() && list[i] != ' ') ++i;
    if (i > start && list.substr(start, i - start) == word) return true;
  }
  return false;
}

// True for a non-empty run of ASCII digits.
inline bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The white-space-separated words of `s`, quotes not considered.
inline std::vector<std::string_view> ws_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace tevra::permissions
