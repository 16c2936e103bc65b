/*
 * Turns constraints into sizes along one axis, then lays the sizes end to end as rectangles that
 * keep the area's full extent on the other axis. Fixed lengths and minimums take their space
 * first, in order; the remainder goes to the fills by weight, or to the minimums when the fill
 * weights sum to zero.
 */
#include "ui/term/layout.h"

#include <algorithm>

namespace tevra::term {

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints) {
  const int total = direction == Direction::kVertical ? area.height : area.width;
  std::vector<int> sizes(constraints.size(), 0);
  int left = total;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (constraints[i].kind == Constraint::Kind::kFill) continue;
    // The clamp keeps the sum within the total: 5 and 8 over 10 become 5 and 5.
    sizes[i] = std::min<int>(constraints[i].value, left);
    left -= sizes[i];
  }
  int weights = 0;
  for (const auto& c : constraints)
    if (c.kind == Constraint::Kind::kFill) weights += c.value;
  if (weights > 0) {
    int given = 0, last = -1;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind != Constraint::Kind::kFill) continue;
      // With 7 left and weights 1 and 1, division gives 3 and 3; the last fill then takes the
      // missing 1.
      sizes[i] = left * constraints[i].value / weights;
      given += sizes[i];
      last = static_cast<int>(i);
    }
    if (last >= 0) sizes[static_cast<std::size_t>(last)] += left - given;  // rounding rest
  } else if (left > 0) {
    std::vector<std::size_t> mins;
    for (std::size_t i = 0; i < constraints.size(); ++i)
      if (constraints[i].kind == Constraint::Kind::kMin) mins.push_back(i);
    for (std::size_t k = 0; k < mins.size(); ++k)
      sizes[mins[k]] += left / static_cast<int>(mins.size()) +
                        (k + 1 == mins.size() ? left % static_cast<int>(mins.size()) : 0);
  }
  std::vector<Rect> out;
  int pos = 0;
  for (int s : sizes) {
    Rect r = area;
    if (direction == Direction::kVertical) {
      r.y = static_cast<std::uint16_t>(area.y + pos);
      r.height = static_cast<std::uint16_t>(s);
    } else {
      r.x = static_cast<std::uint16_t>(area.x + pos);
      r.width = static_cast<std::uint16_t>(s);
    }
    out.push_back(r);
    pos += s;
  }
  return out;
}

}  // namespace tevra::term
