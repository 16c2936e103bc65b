// Counter and width arithmetic that stops at the ends of the range instead of wrapping: the
// transcript's counters and the blocks' layout sums use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tevra::tui {

// a - b, or 0 when b is larger.
inline std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace tevra::tui
