// Damage for fuzzing a reader of outside text: a few random edits of a sound document, from one
// byte flipped to runs of thousands of openers, so that tests can feed a reader many broken and
// deeply nested variants on a fixed seed and check that it never crashes or hangs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace tevra::testing {

struct Damage {
  std::string_view bytes;                  // single bytes to write or insert
  std::span<const std::string_view> runs;  // texts inserted many times over ("[", "a.")
  int longest_run = 5000;                  // the most repetitions of one run
};

// `text` with one to four edits: a byte replaced or inserted, a run inserted, a slice repeated,
// a slice removed, or the rest cut off.
inline std::string mutate(std::string text, const Damage& damage, std::mt19937& rng) {
  auto pick = [&](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::size_t steps = 1 + pick(4);
  for (std::size_t s = 0; s < steps; ++s) {
    const std::size_t at = pick(text.size() + 1);
    switch (pick(6)) {
      case 0:
        if (!text.empty()) text[std::min(at, text.size() - 1)] = damage.bytes[pick(damage.bytes.size())];
        break;
      case 1: text.insert(at, 1, damage.bytes[pick(damage.bytes.size())]); break;
      case 2: {
        // Mostly short runs, now and then one far beyond any depth limit.
        const std::size_t most = pick(3) == 0 ? 200 : static_cast<std::size_t>(damage.longest_run);
        text.insert(at, repeat(damage.runs[pick(damage.runs.size())], 1 + pick(most)));
        break;
      }
      case 3: {
        const std::string slice = text.substr(at, std::min(text.size() - at, pick(60)));
        text.insert(at, repeat(slice, 1 + pick(300)));
        break;
      }
      case 4: text.erase(at, pick(30)); break;
      default: text.resize(at); break;
    }
  }
  return text;
}

}  // namespace tevra::testing
