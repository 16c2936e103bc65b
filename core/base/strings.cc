/*
 * Splits, joins, replaces, folds and formats byte strings, and reads the words of boolean
 * switches. Results are new strings, except for split, whose pieces point into the caller's text.
 * Case folding changes A-Z alone, so it does not depend on the locale and leaves the bytes of
 * multi-byte UTF-8 characters as they are.
 */
#include "core/base/strings.h"

#include "core/base/utf8.h"

namespace tevra::base {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename T>
std::string join_impl(std::span<const T> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

// The pieces are views into `s`, so the text behind it must outlive them.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would be found at `start` again and again without moving on, and the loop
  // would not end.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when empty, so there is one piece more than
  // there are separators: "a," gives "a" and "".
  out.push_back(s.substr(start));
  return out;
}

std::string join(std::span<const std::string_view> parts, std::string_view sep) { return join_impl(parts, sep); }

std::string join(std::span<const std::string> parts, std::string_view sep) { return join_impl(parts, sep); }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search goes on in `s` behind the match, so inserted text is not searched again and a
    // `to` that contains `from` cannot loop.
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    // High half first: 0xa5 gives 'a', then '5'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string format_with_thousands_sep(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one at
    // i = 1 (six left) and i = 4 (three left). The test for i > 0 keeps 123456 from starting with
    // a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool switch_on(std::string_view value) {
  const std::string v = ascii_lowercase(trim_ws(value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool switch_yes(std::string_view value) {
  const std::string v = ascii_lowercase(trim_ws(value));
  return v == "1" || v == "true" || v == "yes";
}

bool switch_off(std::string_view value) {
  const std::string v = ascii_lowercase(trim_ws(value));
  return v == "0" || v == "false" || v == "no" || v == "off";
}

std::string paragraph_gap(std::string_view tail, std::string_view next) {
  std::size_t feeds = 0;
  // Both loops share the count and stop at two, so the subtraction below cannot wrap: "\n\n\n"
  // before "x" counts two and gives an empty gap.
  for (auto it = tail.rbegin(); it != tail.rend() && *it == '\n' && feeds < 2; ++it) ++feeds;
  for (auto it = next.begin(); it != next.end() && *it == '\n' && feeds < 2; ++it) ++feeds;
  return std::string(2 - feeds, '\n');
}

}  // namespace tevra::base
