/*
 * Speeds up a regular-expression search by passing over text that cannot match. A pattern is
 * scanned for literals, at least one of which must occur in each match; these become probes, and
 * the finder returns the earliest position where one occurs. That position is just a candidate,
 * which the full expression still has to test. Giving up or shortening a literal costs speed,
 * whereas a literal that a match need not contain would lose results. The newline counter and the
 * ASCII test are separate helpers. The SSE2 loops leave their tails to plain loops, which do all
 * the work without SSE2.
 */
#include "core/tools/search/literal_prefilter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tevra::tools::search {

namespace {

// Sizes the stack arrays in find, so make must refuse longer lists; a pattern with nine
// alternatives gets no finder.
constexpr std::size_t kMaxProbes = 8;

// ASCII letters that a case-insensitive pattern also matches to a non-ASCII character
// (KELVIN SIGN, LONG S): an ASCII-only search for them would miss lines.
bool has_non_ascii_case_partner(unsigned char c) {
  const unsigned char lower = static_cast<unsigned char>(c | 0x20);
  return lower == 'k' || lower == 's';
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

unsigned char ascii_lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c; }

// Punctuation an escape makes literal.
bool is_escapable_punct(unsigned char c) { return c < 0x80 && std::ispunct(c) != 0; }

// Rough frequency of a byte in code and prose, higher being more common: the search probes the
// rarest bytes of a literal, so that few places need a full comparison.
int byte_rank(unsigned char c) {
  // Listed bytes run from 255 for the space down to 115, and unlisted ones get 1. Capitals take
  // half the rank of their small letter, so that loop must come after the first: "z" has 147 and
  // "Z" 73.
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(1);
    const std::string_view common = " etaoinsrlhdcu\n\tpmf_g(),;.=bywv\"-*/:k{}x0>1<[]2#&'q3j4z\\+58679|!%?@$~^`";
    for (std::size_t i = 0; i < common.size(); ++i) {
      t[static_cast<unsigned char>(common[i])] = 255 - static_cast<int>(i) * 2;
    }
    for (unsigned char c = 'A'; c <= 'Z'; ++c) t[c] = t[c | 0x20] / 2;
    for (unsigned char c = 'A'; c <= 'E'; ++c) t[c] += 20;  // hex digits, common in code
    return t;
  }();
  return table[c];
}

// Skips a character class starting at `i` ("["); the index of its closing "]", or npos.
std::size_t skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t close = p.find(":]", j + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      j = close + 2;
    } else {
      ++j;
    }
  }
  return j < p.size() ? j : std::string_view::npos;
}

// The length of "{n}", "{n,}" or "{n,m}" at `i`, or 0 when "{" is not a repetition there.
std::size_t repetition_length(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  const std::size_t digits = j;
  while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
  if (j == digits) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
  }
  return j < p.size() && p[j] == '}' ? j - i + 1 : 0;
}

// Removes the character that a following "*", "?" or "{" may repeat zero times: "colou?r" must
// yield "colo", not "colou". Continuation bytes go first and then the lead byte, so no partial
// UTF-8 character remains.
void drop_last_char(std::string& run) {
  while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
  if (!run.empty()) run.pop_back();
}

}  // namespace

// Returns one literal for each top-level alternative, the longest unbroken run in it, with the
// first winning a tie. "foo\.h(x|y)+barbaz" has the runs "foo.h" and "barbaz" and gives "barbaz".
// nullopt means that the search cannot be narrowed, not that the pattern is invalid.
std::optional<std::vector<std::string>> required_literals(std::string_view p, bool case_insensitive) {
  // Flag groups can change case or line rules in ways the literals would not follow.
  if (p.find("(?") != std::string_view::npos || p.find("\\Q") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  std::string run;
  std::string best;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto end_branch = [&] {
    end_run();
    // One alternative without a literal, as in "foo|.*", could match where no literal occurs, so
    // it rules out the whole list.
    if (best.empty()) return false;
    out.push_back(std::move(best));
    best.clear();
    return true;
  };
  const std::size_t n = p.size();
  std::size_t depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    // A group's contents yield nothing, since they may be optional or alternatives; they are read
    // just to find the closing parenthesis. Escapes and classes are skipped so that "\)" or "[)]"
    // does not close it.
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        i = skip_class(p, i);
        if (i == std::string_view::npos) return std::nullopt;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    switch (c) {
      case '|':
        if (!end_branch()) return std::nullopt;
        break;
      case '(':
        end_run();
        depth = 1;
        break;
      case ')': return std::nullopt;
      case '[':
        end_run();
        i = skip_class(p, i);
        if (i == std::string_view::npos) return std::nullopt;
        break;
      case '.':
      case '^':
      case '$':
      // Before "+" the last character stays, as it occurs at least once, but the run ends because
      // copies may follow: "ab+c" gives "ab" and "c", not "abc".
      case '+': end_run(); break;
      case '*':
      case '?':
        drop_last_char(run);
        end_run();
        break;
      case '{': {
        drop_last_char(run);
        end_run();
        // Stops on the "}", which the loop then steps past. At length 0 the brace has merely ended
        // the run, and the text after it is read as usual.
        if (const std::size_t len = repetition_length(p, i)) i += len - 1;
        break;
      }
      case '\\': {
        if (i + 1 >= n) return std::nullopt;
        const auto e = static_cast<unsigned char>(p[i + 1]);
        if (is_escapable_punct(e)) {
          run += static_cast<char>(e);
          ++i;
          break;
        }
        end_run();
        ++i;
        // The escape's operand must be consumed or it would pass for literal text: for "\x41", i
        // moves from "x" to the "1", and the loop steps past it.
        if (e == 'x' || e == 'p' || e == 'P') {
          if (i + 1 < n && p[i + 1] == '{') {
            const std::size_t close = p.find('}', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            i = close;
          } else {
            i += e == 'x' ? 2 : 1;
          }
        } else if (e >= '0' && e <= '7') {
          for (int k = 0; k < 2 && i + 1 < n && p[i + 1] >= '0' && p[i + 1] <= '7'; ++k) ++i;
        } else if (std::string_view("dDwWsSbBAzCafntrv").find(static_cast<char>(e)) == std::string_view::npos) {
          // An escape not known here could mean anything, so no literals are claimed.
          return std::nullopt;
        }
        break;
      }
      case '\n':
      case '\r': end_run(); break;
      default:
        if (c >= 0x80) {
          // A whole character: the replacement character may stand for invalid bytes, which
          // the raw text does not hold as such.
          std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
          len = std::min(len, n - i);
          const std::string_view ch = p.substr(i, len);
          if (case_insensitive || ch == "\xEF\xBF\xBD") {
            end_run();
          } else {
            run += ch;
          }
          i += len - 1;
        } else if (case_insensitive && is_ascii_letter(c) && has_non_ascii_case_partner(c)) {
          // Ignoring case, "task_list" breaks at each "s" and "k", which leaves "_li" as its
          // longest run.
          end_run();
        } else {
          run += static_cast<char>(c);
        }
        break;
    }
  }
  if (depth > 0) return std::nullopt;
  if (!end_branch()) return std::nullopt;
  return out;
}

// Prepares each literal for find: lowercased when case is ignored, with the offsets of its two
// rarest bytes. In "queue" these are 0 for "q" and 1 for the first "u".
std::optional<LiteralFinder> LiteralFinder::make(std::vector<std::string> literals, bool case_insensitive) {
  if (literals.empty() || literals.size() > kMaxProbes) return std::nullopt;
  LiteralFinder f;
  f.case_insensitive_ = case_insensitive;
  f.min_len_ = SIZE_MAX;
  for (std::string& lit : literals) {
    if (lit.empty()) return std::nullopt;
    Probe probe;
    if (case_insensitive) {
      for (char& ch : lit) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
    }
    auto rank = [&](std::size_t i) {
      const auto c = static_cast<unsigned char>(lit[i]);
      // Both cases will pass the probe, so their ranks add up. In "q," the "q" is rarer at 155
      // against 209, but ignoring case it has 155 + 77 = 232 and the comma is probed first.
      return case_insensitive && is_ascii_letter(c) ? byte_rank(c) + byte_rank(c & 0xDF) : byte_rank(c);
    };
    std::vector<std::size_t> order(lit.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    probe.off1 = order[0];
    probe.off2 = order.size() > 1 ? order[1] : order[0];
    auto both = [&](std::size_t off, std::uint8_t(&b)[2]) {
      const auto c = static_cast<unsigned char>(lit[off]);
      b[0] = c;
      // Clearing bit 0x20 gives the capital. Without a case pair both bytes are equal, so find
      // compares against two values in either mode.
      b[1] = case_insensitive && is_ascii_letter(c) ? static_cast<std::uint8_t>(c & 0xDF) : c;
    };
    both(probe.off1, probe.b1);
    both(probe.off2, probe.b2);
    f.min_len_ = std::min(f.min_len_, lit.size());
    f.max_off_ = std::max({f.max_off_, probe.off1, probe.off2});
    probe.literal = std::move(lit);
    f.probes_.push_back(std::move(probe));
  }
  return f;
}

// The caller must ensure that the literal's full length is readable at the position. When case is
// ignored the literal is already lowercase, so just the text is folded.
bool LiteralFinder::verify(const Probe& p, const char* at) const {
  if (!case_insensitive_) return std::memcmp(at, p.literal.data(), p.literal.size()) == 0;
  for (std::size_t i = 0; i < p.literal.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(p.literal[i])) return false;
  }
  return true;
}

// Returns the smallest start at or after from. The line scan relies on that, since it treats
// everything before the result as free of literals.
std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const char* s = text.data();
  const std::size_t n = text.size();
  // The length test comes first because n - min_len_ would wrap around for a shorter text.
  if (n < min_len_ || from > n - min_len_) return std::string_view::npos;
  std::size_t q = from;
#if defined(__SSE2__)
  const std::size_t np = probes_.size();
  __m128i lo1[kMaxProbes], hi1[kMaxProbes], lo2[kMaxProbes], hi2[kMaxProbes];
  for (std::size_t i = 0; i < np; ++i) {
    lo1[i] = _mm_set1_epi8(static_cast<char>(probes_[i].b1[0]));
    hi1[i] = _mm_set1_epi8(static_cast<char>(probes_[i].b1[1]));
    lo2[i] = _mm_set1_epi8(static_cast<char>(probes_[i].b2[0]));
    hi2[i] = _mm_set1_epi8(static_cast<char>(probes_[i].b2[1]));
  }
  unsigned masks[kMaxProbes];
  // Handles 16 starting positions at a time. Loads reach max_off_ + 16 bytes past q, so the bound
  // keeps them inside the text; the rest is left to the loop below.
  while (q + max_off_ + 16 <= n) {
    unsigned any = 0;
    for (std::size_t i = 0; i < np; ++i) {
      const Probe& p = probes_[i];
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + q + p.off1));
      const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + q + p.off2));
      const __m128i m1 = _mm_or_si128(_mm_cmpeq_epi8(v1, lo1[i]), _mm_cmpeq_epi8(v1, hi1[i]));
      const __m128i m2 = _mm_or_si128(_mm_cmpeq_epi8(v2, lo2[i]), _mm_cmpeq_epi8(v2, hi2[i]));
      masks[i] = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(m1, m2)));
      any |= masks[i];
    }
    // Bit j stands for start q + j. Taking the lowest set bit first returns the earliest hit,
    // whichever probe found it.
    while (any != 0) {
      const unsigned j = static_cast<unsigned>(std::countr_zero(any));
      any &= any - 1;
      const std::size_t at = q + j;
      for (std::size_t i = 0; i < np; ++i) {
        // The length check is needed because the bound above covers the probed bytes, not the
        // whole literal.
        if ((masks[i] >> j & 1u) && at + probes_[i].literal.size() <= n && verify(probes_[i], s + at)) return at;
      }
    }
    q += 16;
  }
#endif
  for (; q + min_len_ <= n; ++q) {
    for (const Probe& p : probes_) {
      // The loop bound fits the shortest literal, so longer ones need their own check near the
      // end.
      if (q + p.literal.size() > n) continue;
      const auto c = static_cast<std::uint8_t>(s[q + p.off1]);
      if ((c == p.b1[0] || c == p.b1[1]) && verify(p, s + q)) return q;
    }
  }
  return std::string_view::npos;
}

std::size_t count_newlines(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Per-byte counters (a match is -1, so subtracting adds one) summed before they can wrap.
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    __m128i acc = zero;
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    // Sums the 16 counters into two 64-bit halves, which are then added separately. A batch covers
    // at most 255 * 16 = 4080 bytes.
    const __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += s[i] == '\n';
  return count;
}

bool is_ascii(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(s + i);
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                   _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    // The OR of 64 bytes keeps a top bit if one of them had it, so a single test covers the block.
    if (_mm_movemask_epi8(v) != 0) return false;
  }
#endif
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace tevra::tools::search
