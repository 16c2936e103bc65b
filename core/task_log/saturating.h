// Counter arithmetic that the task log's sources share: sizes and token counts stop at the
// largest value instead of wrapping round.
#pragma once

#include <cstdint>
#include <limits>

namespace tevra::task_log {

// a + b, or the largest uint64 when the sum would not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

}  // namespace tevra::task_log
