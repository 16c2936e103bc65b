#include "core/base/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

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

bool utf8_is_valid(std::string_view s) {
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
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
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
    const Utf8Step step = utf8_decode_at(s, pos);
    width += static_cast<std::size_t>(char_width(step.scalar));
    pos += step.length;
  }
  return width;
}

}  // namespace tevra::base
