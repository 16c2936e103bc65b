// Measures how the terminal draws clusters of several emoji parts (an emoji with a skin tone, a ZWJ
// sequence): each sample is written at the start of the cursor's line, the terminal is asked where
// the cursor went, and the line is cleared. A terminal that draws a kind apart makes the width
// measure (core/base/grapheme.h) follow it, so rows and borders stay where they are drawn. The
// full-screen UI's entry calls it once, before it lays anything out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/grapheme.h"

namespace tevra::term {

// Writes `sample` at the start of the line and answers the column the cursor went to; none when
// the terminal did not say.
using AdvanceQuery = std::function<std::optional<std::size_t>(std::string_view sample)>;

// The drawing the answers show: a kind is drawn apart when the cursor went as far as its parts take
// (and that differs from one glyph). A terminal that does not answer leaves what was measured so far.
base::ClusterDrawing measure_cluster_drawing(const AdvanceQuery& advance);

}  // namespace tevra::term
