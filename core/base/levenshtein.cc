#include "core/base/levenshtein.h"

#include <algorithm>
#include <numeric>
#include <vector>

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

}  // namespace tevra::base
