/*
 * Compares the column the terminal reports for each sample with the summed width of its parts and
 * sets the matching flag.
 */
#include "ui/term/cluster_probe.h"

#include <string>

namespace tevra::term {

base::ClusterDrawing measure_cluster_drawing(const AdvanceQuery& advance) {
  struct Sample {
    std::string_view text;
    bool base::ClusterDrawing::*kind;
  };
  // Thumbs up with a medium skin tone; man, woman and girl joined.
  static constexpr Sample kSamples[] = {
      {"\U0001F44D\U0001F3FD", &base::ClusterDrawing::modifier_apart},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", &base::ClusterDrawing::zwj_apart},
  };
  base::ClusterDrawing drawing;
  for (const Sample& s : kSamples) {
    const std::optional<std::size_t> column = advance(s.text);
    if (!column) break;
    const auto apart = static_cast<std::size_t>(base::grapheme_parts_width(s.text));
    // If the parts take 4 columns and the cluster 2, only an answer of 4 sets the flag. Equal
    // widths prove nothing and leave it false.
    if (*column == apart && apart != static_cast<std::size_t>(base::grapheme_width(s.text))) drawing.*(s.kind) = true;
  }
  return drawing;
}

}  // namespace tevra::term
