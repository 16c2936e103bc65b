/*
 * Measures how far apart two names are and picks the known name nearest to a mistyped one.
 * closest_name first looks for a name that is equal after folding. Failing that, it hands
 * lower-cased copies to closest_key, which ranks them by levenshtein, and finds the original
 * spelling again by index.
 */
#include "core/base/levenshtein.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::base {

std::size_t levenshtein(std::string_view a, std::string_view b) {
  const std::u32string x = utf8_to_scalars(a);
  const std::u32string y = utf8_to_scalars(b);
  if (x.empty()) return y.size();
  if (y.empty()) return x.size();

  // One row of the table, kept for the shorter side.
  const std::u32string& outer = x.size() >= y.size() ? x : y;
  const std::u32string& inner = x.size() >= y.size() ? y : x;
  std::vector<std::size_t> row(inner.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= outer.size(); ++i) {
    // diag is the cell up and to the left: the value row[j - 1] had before this pass overwrote it.
    // That is why up is read before row[j] is written.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= inner.size(); ++j) {
      const std::size_t up = row[j];
      const std::size_t cost = outer[i - 1] == inner[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[inner.size()];
}

std::optional<std::string> closest_key(std::string_view key, std::span<const std::string_view> known) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (std::string_view k : known) {
    // The sizes are in bytes: a longer name of 12 allows 4 edits, one of 5 still allows 2.
    const std::size_t limit = std::max<std::size_t>(2, std::max(key.size(), k.size()) / 3);
    const std::size_t d = levenshtein(key, k);
    // Skipping equal distances keeps the first of several equally near keys.
    if (d > limit || (best && d >= best_distance)) continue;
    best = std::string(k);
    best_distance = d;
  }
  return best;
}

std::string folded_name(std::string_view name) {
  std::string out;
  for (char c : ascii_lowercase(name)) {
    if (c != '_' && c != '-' && c != ' ' && c != '\t') out += c;
  }
  return out;
}

std::optional<std::string> closest_name(std::string_view name, std::span<const std::string_view> known) {
  const std::string key = folded_name(name);
  for (std::string_view k : known) {
    if (folded_name(k) == key) return std::string(k);
  }
  std::vector<std::string> lower;
  lower.reserve(known.size());
  for (std::string_view k : known) lower.push_back(ascii_lowercase(k));
  // The views point into the strings of lower, which must not change while they are in use.
  const std::vector<std::string_view> views(lower.begin(), lower.end());
  auto near = closest_key(ascii_lowercase(name), views);
  if (!near) return std::nullopt;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == *near) return std::string(known[i]);
  }
  return std::nullopt;
}

}  // namespace tevra::base
