#include "ui/term/wrap.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <utf8proc.h>

#include "core/base/grapheme.h"
#include "core/base/utf8.h"

namespace tevra::term {

// A named home for the helpers: files of one library are compiled together in batches.
namespace wrapping {
namespace {

// What a unit of text is to the layout: a space (a row may break after it), a zero-width piece
// that sticks to its neighbours (escape sequences, control characters, lone marks), or a visible
// grapheme cluster one or two columns wide.
enum class Kind : std::uint8_t { kSpace, kGlue, kNarrow, kWide };

struct Unit {
  std::size_t len = 1;
  std::size_t width = 0;
  Kind kind = Kind::kGlue;
  char32_t first = 0;
};

bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Bytes of the escape sequence that starts at text[i] (an ESC), at most up to `end`.
std::size_t escape_bytes(std::string_view text, std::size_t i, std::size_t end) {
  if (i + 1 >= end) return 1;
  const char k = text[i + 1];
  if (k == 'P' || k == 'X' || k == '^' || k == '_') {
    const std::size_t esc = text.substr(0, end).find('\x1b', i + 2);
    if (esc == std::string_view::npos) return end - i;
    std::size_t stop = esc + 1;
    if (stop < end && text[stop] == '\\') ++stop;
    return stop - i;
  }
  if (k == '[') {
    for (std::size_t j = i + 2; j < end; ++j) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c >= 0x40 && c <= 0x7E) return j + 1 - i;
    }
    return end - i;
  }
  if (k == ']') {
    for (std::size_t j = i + 2; j < end; ++j) {
      if (text[j] == '\x07') return j + 1 - i;
      if (text[j] == '\x1b') return (j + 1 < end && text[j + 1] == '\\') ? j + 2 - i : j + 1 - i;
    }
    return end - i;
  }
  return std::min(end - i, 1 + base::utf8_decode_at(text, i + 1).length);
}

bool is_break_space(char32_t c) {
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200B && c != 0x2007) || c == 0x205F || c == 0x3000;
}

// The unit that starts at text[i], within [i, end).
Unit unit_at(std::string_view text, std::size_t i, std::size_t end) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b == ' ' || b == '\t') return Unit{1, 1, Kind::kSpace, b};
  if (b == 0x1B) return Unit{escape_bytes(text, i, end), 0, Kind::kGlue, b};
  if (b < 0x20 || b == 0x7F) return Unit{1, 0, Kind::kGlue, b};
  // Most text is ASCII: a printable byte not followed by a mark is a cluster of its own.
  if (b < 0x80 && (i + 1 >= end || static_cast<unsigned char>(text[i + 1]) < 0x80)) return Unit{1, 1, Kind::kNarrow, b};
  const base::Utf8Step step = base::utf8_decode_at(text, i);
  if (!step.valid) return Unit{step.length, 1, Kind::kNarrow, base::kReplacementChar};
  const char32_t c = step.scalar;
  if (is_control_char(c)) return Unit{step.length, 0, Kind::kGlue, c};
  if (is_break_space(c))
    return Unit{step.length, static_cast<std::size_t>(std::max(base::char_width(c), 0)), Kind::kSpace, c};
  // A grapheme cluster, as wide as the cell buffer draws it.
  const std::string_view bounded = text.substr(0, end);
  const std::size_t len = base::grapheme_length(bounded, i);
  const auto width = static_cast<std::size_t>(base::grapheme_width(bounded.substr(i, len)));
  const Kind kind = width == 0 ? Kind::kGlue : (width == 2 ? Kind::kWide : Kind::kNarrow);
  return Unit{len, width, kind, c};
}

// Characters a row must not start with, and ones it must not end with.
bool closes(char32_t c) {
  switch (c) {
    case U',':
    case U'.':
    case U';':
    case U':':
    case U'!':
    case U'?':
    case U')':
    case U']':
    case U'}':
    case U'%':
    case U'，':
    case U'。':
    case U'、':
    case U'；':
    case U'：':
    case U'？':
    case U'！':
    case U'）':
    case U'」':
    case U'』':
    case U'】':
    case U'》':
    case U'〉':
    case U'〕':
    case U'｝':
    case U'］':
    case U'”':
    case U'’':
    case U'…':
    case U'‥':
    case U'・':
    case U'ー':
    case U'々':
    case U'〜':
    case U'～': return true;
    default: return false;
  }
}
bool opens(char32_t c) {
  switch (c) {
    case U'(':
    case U'[':
    case U'{':
    case U'（':
    case U'「':
    case U'『':
    case U'【':
    case U'《':
    case U'〈':
    case U'〔':
    case U'｛':
    case U'［':
    case U'“':
    case U'‘': return true;
    default: return false;
  }
}

// Whether a row may end between two touching units of one run of non-space text: only beside a
// wide character (CJK text has no spaces), never before closing or after opening punctuation.
bool may_break_between(const Unit& a, const Unit& b) {
  if (a.kind == Kind::kGlue || b.kind == Kind::kGlue) return false;
  if (a.kind != Kind::kWide && b.kind != Kind::kWide) return false;
  return !closes(b.first) && !opens(a.first);
}

// The rows of one line, text[begin, end), which holds no "\n".
void wrap_one_line(std::string_view text, std::size_t begin, std::size_t end, std::size_t first, std::size_t rest,
                   std::vector<TextRange>& out) {
  std::size_t limit = first;
  std::size_t row_start = begin, row_end = begin, row_w = 0;
  std::size_t gap = 0;  // columns of the spaces after row_end, before the next word
  bool words = false;   // the row holds a word (not only indentation)
  bool first_row = true;
  auto emit = [&] {
    out.push_back(TextRange{row_start, row_end});
    first_row = false;
    limit = rest;
    row_w = 0;
    gap = 0;
    words = false;
  };
  std::size_t i = begin;
  while (i < end) {
    const Unit u = unit_at(text, i, end);
    if (u.kind == Kind::kSpace) {
      if (words) {
        gap += u.width;
      } else if (first_row) {
        // Indentation stays with the line's first row, as far as it fits.
        if (row_end == i && row_w + u.width <= limit) {
          row_w += u.width;
          row_end = i + u.len;
        }
      } else {
        // Spaces at the start of a later row are dropped.
        row_start = row_end = i + u.len;
        row_w = 0;
      }
      i += u.len;
      continue;
    }
    // A word: touching units up to a space or a break between wide characters.
    const std::size_t ws = i;
    std::size_t we = i, ww = 0;
    Unit prev = u;
    for (bool head = true; we < end; head = false) {
      const Unit v = head ? u : unit_at(text, we, end);
      if (v.kind == Kind::kSpace) break;
      if (!head && may_break_between(prev, v)) break;
      ww += v.width;
      we += v.len;
      prev = v;
    }
    i = we;
    if (ww == 0) {
      // Nothing visible: it joins the row when the row has room for the spaces before it, and
      // belongs to no row otherwise.
      if (!words) {
        if (row_end == ws) row_end = we;
      } else if (row_w + gap <= limit) {
        row_w += gap;
        gap = 0;
        row_end = we;
      }
      continue;
    }
    if (words) {
      if (row_w + gap + ww <= limit) {
        row_w += gap + ww;
        gap = 0;
        row_end = we;
        continue;
      }
      emit();
      row_start = row_end = ws;
    } else if (row_w > 0 && row_w + ww > limit) {
      // Indentation the first word does not fit after is dropped.
      row_start = row_end = ws;
      row_w = 0;
    }
    words = true;
    if (row_w + ww <= limit) {
      row_w += ww;
      row_end = we;
      continue;
    }
    // A word wider than the row is split between its grapheme clusters.
    for (std::size_t k = ws; k < we;) {
      const Unit v = unit_at(text, k, we);
      if (v.width > 0 && row_w > 0 && row_w + v.width > limit) {
        emit();
        words = true;
        row_start = row_end = k;
      }
      row_w += v.width;
      k += v.len;
      row_end = k;
    }
  }
  // Trailing spaces stay on the row as far as they fit.
  while (words && row_end < end) {
    const Unit v = unit_at(text, row_end, end);
    if (v.kind != Kind::kSpace || row_w + v.width > limit) break;
    row_w += v.width;
    row_end += v.len;
  }
  out.push_back(TextRange{row_start, row_end});
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

}  // namespace
}  // namespace wrapping

using namespace wrapping;

std::size_t text_width(std::string_view text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = unit_at(text, i, text.size());
    w += u.width;
    i += u.len;
  }
  return w;
}

std::vector<TextRange> wrap_text(std::string_view text, std::size_t width, std::size_t rest_width) {
  width = std::max<std::size_t>(width, 1);
  rest_width = std::max<std::size_t>(rest_width, 1);
  std::vector<TextRange> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size() || out.empty()) wrap_one_line(text, pos, text.size(), width, rest_width, out);
      return out;
    }
    wrap_one_line(text, pos, nl, width, rest_width, out);
    pos = nl + 1;
  }
}

std::size_t hanging_indent(const Line& line) {
  const std::string text = line.plain();
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::size_t space = text.find(' ', i);
  if (space == std::string::npos || space == i) return i;
  const std::string_view token = std::string_view(text).substr(i, space - i);
  const std::size_t w = text_width(token);
  bool marker = false;
  if (token.size() >= 3 && token.front() == '[' && token.back() == ']') {
    marker = w <= 12;
  } else if (token.size() >= 2 && token.size() <= 4 && (token.back() == '.' || token.back() == ')') &&
             std::all_of(token.begin(), token.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    marker = true;
  } else if (w <= 4) {
    marker = true;
    for (std::size_t k = 0; k < token.size();) {
      const base::Utf8Step s = base::utf8_decode_at(token, k);
      if (!s.valid || is_letter_or_digit(s.scalar)) marker = false;
      k += s.length;
    }
  }
  return marker ? i + w + 1 : i;
}

std::vector<Line> wrap_line(const Line& line, std::size_t width, std::size_t indent) {
  width = std::max<std::size_t>(width, 1);
  if (line.width() <= width) return {line};
  std::string text;
  std::vector<std::size_t> span_end;
  span_end.reserve(line.spans.size());
  for (const Span& s : line.spans) {
    text += s.content;
    span_end.push_back(text.size());
  }
  // An indent that leaves continuation rows less than half the row is not kept.
  if (indent >= width || width - indent < width / 2) indent = 0;
  const std::vector<TextRange> rows = wrap_text(text, width, width - indent);
  std::vector<Line> out;
  out.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    Line row;
    row.style = line.style;
    row.alignment = line.alignment;
    if (k > 0 && indent > 0) row.spans.emplace_back(std::string(indent, ' '));
    std::size_t from = 0;
    for (std::size_t s = 0; s < line.spans.size(); ++s) {
      const std::size_t lo = std::max(from, rows[k].start), hi = std::min(span_end[s], rows[k].end);
      if (lo < hi) row.spans.emplace_back(text.substr(lo, hi - lo), line.spans[s].style);
      from = span_end[s];
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tevra::term
