/*
 * Layers styles and measures, joins and splits styled text. Widths build up from the spans: a line
 * sums its spans, a text takes its widest line.
 */
#include "ui/term/style.h"

#include <algorithm>

#include "ui/term/wrap.h"

namespace tevra::term {

Style Style::patch(const Style& other) const {
  Style out = *this;
  if (other.fg) out.fg = other.fg;
  if (other.bg) out.bg = other.bg;
  if (other.underline_color) out.underline_color = other.underline_color;
  // Each set of the other style clears the opposite set here before joining its own, so bold added
  // below and removed above ends up only in sub_modifier.
  out.add_modifier = static_cast<Modifiers>((out.add_modifier & ~other.sub_modifier) | other.add_modifier);
  out.sub_modifier = static_cast<Modifiers>((out.sub_modifier & ~other.add_modifier) | other.sub_modifier);
  return out;
}

// Columns as the cell buffer draws the text: by grapheme cluster.
std::size_t Span::width() const { return text_width(content); }

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const auto& s : spans) w += s.width();
  return w;
}

std::string Line::plain() const {
  std::string out;
  for (const auto& s : spans) out += s.content;
  return out;
}

// Empty pieces are kept: "a\n" gives two lines, the second empty, and empty input gives one. The
// style is set on the text, not on its lines.
Text Text::raw(std::string_view raw, Style s) {
  Text t;
  t.style = s;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = raw.find('\n', start);
    t.lines.emplace_back(std::string(raw.substr(start, nl == std::string_view::npos ? raw.npos : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return t;
}

std::size_t Text::width() const {
  std::size_t w = 0;
  for (const auto& l : lines) w = std::max(w, l.width());
  return w;
}

}  // namespace tevra::term
