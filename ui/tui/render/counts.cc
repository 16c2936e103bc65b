/*
 * Shortens counts for display and keeps a list's scroll offset in step with its selection.
 */
#include "ui/tui/render/counts.h"

#include <algorithm>

#include <fmt/format.h>

namespace tevra::tui {

namespace {

std::string strip_zeros(std::string s) {
  // Without this guard a whole number such as 100 would lose its own zeros.
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string compact_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return strip_zeros(fmt::format("{:.1f}", static_cast<double>(n) / 1000.0)) + "k";
  return strip_zeros(fmt::format("{:.1f}", static_cast<double>(n) / 1000000.0)) + "M";
}

// With 10 entries, 4 rows, offset 0 and selection 7, the offset becomes 7 - 4 + 1 = 4 and the
// result is 6. The result is negative when the list is shorter than the window.
std::int64_t clamp_list_offset(std::size_t& selected, std::size_t& offset, std::size_t count, std::size_t rows) {
  const std::size_t e = std::max<std::size_t>(rows, 1);
  if (count == 0) {
    selected = 0;
    offset = 0;
  } else {
    if (selected < offset) offset = selected;
    if (selected >= offset + e) offset = selected - e + 1;
    offset = std::min(offset, count > e ? count - e : 0);
  }
  return static_cast<std::int64_t>(count) - static_cast<std::int64_t>(e);
}

}  // namespace tevra::tui
