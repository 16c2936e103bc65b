#include "core/base/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include "core/base/cpu_features.h"
#include "core/base/grapheme.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tevra::base {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

Utf8Step utf8_decode_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  // The well-formed sequences: the lead fixes the total length and the range of the
  // second byte; every later byte is 80..BF. Stopping at the first byte outside its
  // range gives the maximal subpart.
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3;
    lo = 0xA0;  // below would be an overlong form
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3;
    hi = 0x9F;  // above would be a surrogate
  } else if (b0 == 0xF0) {
    need = 4;
    lo = 0x90;  // below would be an overlong form
  } else if (in(b0, 0xF1, 0xF3)) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4;
    hi = 0x8F;  // above would pass U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  char32_t value = b0 & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);

  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= avail) return {kReplacementChar, i, false};
    const unsigned char b = p[i];
    const bool ok = (i == 1) ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {kReplacementChar, i, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need, true};
}

void utf8_append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

#if defined(__x86_64__)
// Checks 32 bytes at a time, from the lengths and ranges that a byte and the one before it
// allow (the classification of Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte"). Each bit of the three tables names one way a pair can be wrong; a
// pair is wrong when all three lookups share a bit. Agrees with the scalar check on every
// input (tested against it).
class Avx2Utf8Check {
 public:
  __attribute__((target("avx2"))) static bool valid(const unsigned char* p, std::size_t n) {
    State st;
    st.error = _mm256_setzero_si256();
    st.prev_input = _mm256_setzero_si256();
    st.prev_open = _mm256_setzero_si256();
    std::size_t pos = 0;
    for (; pos + 32 <= n; pos += 32) {
      check(st, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + pos)));
    }
    if (pos < n) {
      // The tail, padded with ASCII.
      alignas(32) unsigned char tail[32] = {};
      std::memcpy(tail, p + pos, n - pos);
      check(st, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
    }
    const __m256i error = _mm256_or_si256(st.error, st.prev_open);
    return _mm256_testz_si256(error, error) != 0;
  }

 private:
  static constexpr std::uint8_t kTooShort = 1 << 0;      // a lead, then a lead or ASCII
  static constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII, then a continuation
  static constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
  static constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
  static constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
  static constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0..C1
  static constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
  static constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
  static constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation, then a continuation
  static constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
  static constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  static constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;

  // Indexed by the high nibble of the byte before, its low nibble, and the high nibble of the byte.
  static constexpr std::uint8_t kByte1High[16] = {kTooLong,
                                                  kTooLong,
                                                  kTooLong,
                                                  kTooLong,
                                                  kTooLong,
                                                  kTooLong,
                                                  kTooLong,
                                                  kTooLong,
                                                  kTwoConts,
                                                  kTwoConts,
                                                  kTwoConts,
                                                  kTwoConts,
                                                  kTooShort | kOverlong2,
                                                  kTooShort,
                                                  kTooShort | kOverlong3 | kSurrogate,
                                                  kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr std::uint8_t kByte1Low[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                                 kCarry | kOverlong2,
                                                 kCarry,
                                                 kCarry,
                                                 kCarry | kTooLarge,
                                                 kLarge,
                                                 kLarge,
                                                 kLarge,
                                                 kLarge,
                                                 kLarge,
                                                 kLarge,
                                                 kLarge,
                                                 kLarge,
                                                 kLarge | kSurrogate,
                                                 kLarge,
                                                 kLarge};
  static constexpr std::uint8_t kByte2High[16] = {kTooShort,
                                                  kTooShort,
                                                  kTooShort,
                                                  kTooShort,
                                                  kTooShort,
                                                  kTooShort,
                                                  kTooShort,
                                                  kTooShort,
                                                  kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
                                                  kCont | kOverlong3 | kTooLarge,
                                                  kCont | kSurrogate | kTooLarge,
                                                  kCont | kSurrogate | kTooLarge,
                                                  kTooShort,
                                                  kTooShort,
                                                  kTooShort,
                                                  kTooShort};
  // A sequence still open at the end of a block: its lead stands in the last three bytes.
  static constexpr std::uint8_t kOpenAtEnd[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,     0xFF,     0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1};

  struct State {
    __m256i error;
    __m256i prev_input;
    __m256i prev_open;
  };

  __attribute__((target("avx2"))) static __m256i table(const std::uint8_t (&t)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
  }

  __attribute__((target("avx2"))) static void check(State& st, __m256i input) {
    if (_mm256_movemask_epi8(input) == 0) {
      st.error = _mm256_or_si256(st.error, st.prev_open);
      st.prev_open = _mm256_setzero_si256();
      st.prev_input = input;
      return;
    }
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    // The bytes one, two and three places back, reaching into the previous block.
    const __m256i carried = _mm256_permute2x128_si256(st.prev_input, input, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(input, carried, 15);
    const __m256i prev2 = _mm256_alignr_epi8(input, carried, 14);
    const __m256i prev3 = _mm256_alignr_epi8(input, carried, 13);
    const __m256i b1h = _mm256_shuffle_epi8(table(kByte1High),
                                            _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    const __m256i b1l = _mm256_shuffle_epi8(table(kByte1Low), _mm256_and_si256(prev1, low_nibble));
    const __m256i b2h = _mm256_shuffle_epi8(table(kByte2High),
                                            _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    // The third and fourth bytes of a sequence must be continuations (bit 7 of the mask).
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 1)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 1)));
    const __m256i must_continue = _mm256_and_si256(
        _mm256_cmpgt_epi8(_mm256_or_si256(third, fourth), _mm256_setzero_si256()),
        _mm256_set1_epi8(static_cast<char>(0x80)));
    st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must_continue, special));
    st.prev_open = _mm256_subs_epu8(input, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kOpenAtEnd)));
    st.prev_input = input;
  }
};

bool have_avx2() { return cpu_features().avx2; }
#endif

bool utf8_is_valid_scalar(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    // ASCII runs are the common case: eight bytes at a time, then byte by byte.
    while (pos + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + pos, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos >= n) break;
    const unsigned char b0 = p[pos];
    if (b0 < 0x80) {
      ++pos;
      continue;
    }
    // Two- and three-byte forms whose second byte has the full range; the rest by the decoder.
    if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
      if (pos + 3 <= n && (p[pos + 1] & 0xC0) == 0x80 && (p[pos + 2] & 0xC0) == 0x80) {
        pos += 3;
        continue;
      }
      return false;
    }
    if (in(b0, 0xC2, 0xDF)) {
      if (pos + 2 <= n && (p[pos + 1] & 0xC0) == 0x80) {
        pos += 2;
        continue;
      }
      return false;
    }
    const Utf8Step step = utf8_decode_at(s, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace

bool utf8_is_valid(std::string_view s) {
#if defined(__x86_64__)
  // Short texts are not worth the set-up.
  if (s.size() >= 64 && have_avx2()) {
    return Avx2Utf8Check::valid(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
#endif
  return utf8_is_valid_scalar(s);
}

bool utf8_is_valid_portable(std::string_view s) { return utf8_is_valid_scalar(s); }

std::string utf8_lossy(std::string_view s) {
  if (utf8_is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Step step = utf8_decode_at(s, pos);
    if (step.valid) {
      out.append(s.substr(pos, step.length));
    } else {
      utf8_append(out, kReplacementChar);
    }
    pos += step.length;
  }
  return out;
}

std::u32string utf8_to_scalars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = utf8_decode_at(s, pos);
    out.push_back(step.scalar);
    pos += step.length;
  }
  return out;
}

std::size_t utf8_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += utf8_decode_at(s, pos).length;
  return n;
}

std::string_view utf8_cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  while (end < max_bytes) {
    const std::size_t len = utf8_decode_at(s, end).length;
    if (end + len > max_bytes) break;
    end += len;
  }
  return s.substr(0, end);
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_ws_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Step step = utf8_decode_at(s, pos);
    if (!step.valid || !is_unicode_white_space(step.scalar)) break;
    pos += step.length;
  }
  return s.substr(pos);
}

std::string_view trim_ws_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Back up over at most three continuation bytes to the lead of the last character,
    // then accept it only if it decodes to exactly the bytes up to `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Step step = utf8_decode_at(s, start);
    if (!step.valid || start + step.length != end || !is_unicode_white_space(step.scalar)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

int char_width(char32_t c) {
  const auto cp = static_cast<utf8proc_int32_t>(c);
  if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CC) return 0;
  const int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = grapheme_length(s, pos);
    width += static_cast<std::size_t>(grapheme_width(s.substr(pos, len)));
    pos += len;
  }
  return width;
}

}  // namespace tevra::base
