// Counter and size arithmetic that stops at the ends of the range instead of wrapping round:
// token counts, byte budgets and layout widths.
#pragma once

#include <cstdint>
#include <limits>

namespace tevra::base {

// a + b, or the largest value when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// a - b, or 0 when b is larger.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace tevra::base
