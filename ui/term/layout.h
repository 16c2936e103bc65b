// Splitting a rectangle into rows or columns by constraints: a fixed length, a minimum, or a
// share of what is left (fill, by weight). Used by the UI's frame layout and the widgets.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/term/buffer.h"

namespace tevra::term {

struct Constraint {
  enum class Kind : std::uint8_t { kLength, kMin, kFill };
  Kind kind = Kind::kFill;
  std::uint16_t value = 1;  // columns or rows; the weight for kFill

  static Constraint length(std::uint16_t n) { return Constraint{Kind::kLength, n}; }
  static Constraint min(std::uint16_t n) { return Constraint{Kind::kMin, n}; }
  static Constraint fill(std::uint16_t weight = 1) { return Constraint{Kind::kFill, weight}; }
};

enum class Direction : std::uint8_t { kVertical, kHorizontal };

// One rectangle per constraint, in order, covering `area` along `direction` without overlap.
// Lengths and minimums are served first (cut from the end when they do not fit); what is left
// goes to the fill constraints by weight, or to the minimums when there is no fill.
std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

}  // namespace tevra::term
