#include "core/base/grapheme.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>

#include "core/base/utf8.h"

namespace tevra::base {
namespace {

// One scalar value of a text, with the units it takes there.
struct Scalar {
  char32_t c = 0;
  std::size_t length = 0;
  bool valid = false;
};

Scalar scalar_at(std::string_view s, std::size_t pos) {
  const Utf8Step step = utf8_decode_at(s, pos);
  return Scalar{step.scalar, step.length, step.valid};
}

Scalar scalar_at(std::u32string_view s, std::size_t pos) {
  const char32_t c = s[pos];
  const bool valid = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
  return Scalar{valid ? c : kReplacementChar, 1, valid};
}

constexpr char32_t kZwj = 0x200D;
constexpr char32_t kVs15 = 0xFE0E;
constexpr char32_t kVs16 = 0xFE0F;

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool is_emoji_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
// The characters a keycap sequence (base, VS16, U+20E3) is made on.
bool is_keycap_base(char32_t c) { return c == U'#' || c == U'*' || (c >= U'0' && c <= U'9'); }
bool is_pictographic(char32_t c) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

template <class Text>
std::size_t cluster_length(Text s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const Scalar first = scalar_at(s, pos);
  if (!first.valid) return first.length;
  std::size_t end = pos + first.length;
  utf8proc_int32_t state = 0;
  char32_t prev = first.c;
  while (end < s.size()) {
    const Scalar next = scalar_at(s, end);
    if (!next.valid || utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                        static_cast<utf8proc_int32_t>(next.c), &state))
      break;
    prev = next.c;
    end += next.length;
  }
  return end - pos;
}

std::atomic<bool> g_modifier_apart{false};
std::atomic<bool> g_zwj_apart{false};

template <class Text>
int parts_width(Text g) {
  int w = 0;
  for (std::size_t i = 0; i < g.size();) {
    const Scalar s = scalar_at(g, i);
    i += s.length;
    w += s.valid ? std::max(char_width(s.c), 0) : 1;
  }
  return w;
}

// The base is the first character with a width; what follows it can change how it is drawn.
template <class Text>
int cluster_width(Text g) {
  char32_t base = 0, prev = 0;
  int base_width = 0;
  bool after_base = false;  // the previous character was the base
  bool wide = false, narrow = false;
  for (std::size_t i = 0; i < g.size();) {
    const Scalar s = scalar_at(g, i);
    i += s.length;
    if (base_width == 0) {
      base_width = s.valid ? char_width(s.c) : 1;
      base = s.c;
      after_base = base_width > 0;
      prev = s.c;
      continue;
    }
    const char32_t c = s.c;
    if (after_base) {
      const bool emoji_base = is_pictographic(base);
      if (c == kVs16 && (emoji_base || is_keycap_base(base))) wide = true;
      if (c == kVs15 && emoji_base) narrow = true;
      if (is_emoji_modifier(c) && emoji_base) {
        // A terminal that draws the swatch apart: the cluster takes what its parts take.
        if (g_modifier_apart.load(std::memory_order_relaxed)) return parts_width(g);
        wide = true;
      }
      if (is_regional_indicator(c) && is_regional_indicator(base)) wide = true;
    }
    if (prev == kZwj && is_pictographic(c) && is_pictographic(base)) {
      if (g_zwj_apart.load(std::memory_order_relaxed)) return parts_width(g);
      wide = true;
    }
    after_base = false;
    prev = c;
  }
  if (base_width <= 0) return 0;
  if (wide) return 2;
  if (narrow) return 1;
  return std::min(base_width, 2);
}

}  // namespace

std::size_t grapheme_length(std::string_view s, std::size_t pos) {
  // Most text is ASCII, and two ASCII characters other than CR LF are always two clusters.
  if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) {
    if (pos + 1 == s.size()) return 1;
    const auto next = static_cast<unsigned char>(s[pos + 1]);
    if (next < 0x80 && !(s[pos] == '\r' && next == '\n')) return 1;
  }
  return cluster_length(s, pos);
}

std::size_t grapheme_length(std::u32string_view s, std::size_t pos) { return cluster_length(s, pos); }

std::size_t grapheme_start(std::u32string_view s, std::size_t pos) {
  if (pos >= s.size()) return pos;
  // Clusters are read from a point that surely starts one: a plain character (a letter, a digit,
  // a space, CJK; no emoji, mark, joiner, indicator or prepended sign) after another. A long
  // line is then not read from its start at every step of the cursor.
  auto plain = [&](std::size_t i) {
    return s[i] <= 0x10FFFF &&
           utf8proc_get_property(static_cast<utf8proc_int32_t>(s[i]))->boundclass == UTF8PROC_BOUNDCLASS_OTHER;
  };
  std::size_t start = pos;
  while (start > 0 && !(plain(start) && plain(start - 1))) --start;
  while (start < s.size()) {
    const std::size_t len = cluster_length(s, start);
    if (start + len > pos) break;
    start += len;
  }
  return std::min(start, pos);
}

int grapheme_width(std::string_view cluster) {
  // Most cells hold one printable ASCII byte; the cell diff asks for every cell of every frame.
  if (cluster.size() == 1) {
    const auto b = static_cast<unsigned char>(cluster[0]);
    return b >= 0x20 && b < 0x7F ? 1 : (b < 0x80 ? 0 : 1);
  }
  return cluster_width(cluster);
}

int grapheme_width(std::u32string_view cluster) { return cluster_width(cluster); }

void set_cluster_drawing(ClusterDrawing drawing) {
  g_modifier_apart.store(drawing.modifier_apart, std::memory_order_relaxed);
  g_zwj_apart.store(drawing.zwj_apart, std::memory_order_relaxed);
}

ClusterDrawing cluster_drawing() {
  return ClusterDrawing{g_modifier_apart.load(std::memory_order_relaxed), g_zwj_apart.load(std::memory_order_relaxed)};
}

int grapheme_parts_width(std::string_view cluster) { return parts_width(cluster); }

std::vector<std::string_view> graphemes(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = grapheme_length(s, pos);
    out.push_back(s.substr(pos, len));
    pos += len;
  }
  return out;
}

}  // namespace tevra::base
