/*
 * Scans command output from left to right and builds lines of styled spans. Printable characters
 * gather in a pending piece; an SGR sequence first closes that piece under the style it was
 * written in, then updates the running style, which carries on across line feeds. SGR parameters
 * are parsed into a list of numbers and walked with a shared index, so that an extended colour can
 * consume its own arguments.
 */
#include "ui/term/ansi_text.h"

#include <charconv>
#include <vector>

#include "core/base/utf8.h"

namespace tevra::term {

namespace {

// Reads an extended colour after 38/48/58 from `p` at `i` (which points at the 5 or 2).
std::optional<Color> extended_color(const std::vector<int>& p, std::size_t& i) {
  if (i >= p.size()) return std::nullopt;
  if (p[i] == 5 && i + 1 < p.size()) {
    const int idx = p[i + 1];
    // The index moves on before the range check, so a rejected number is still consumed and not
    // read as an attribute. For "38;5;196;1" `i` goes from 1 to 3, and the caller then reads 1 as
    // bold.
    i += 2;
    if (idx < 0 || idx > 255) return std::nullopt;
    return Color::indexed(static_cast<std::uint8_t>(idx));
  }
  if (p[i] == 2 && i + 3 < p.size()) {
    const int r = p[i + 1], g = p[i + 2], b = p[i + 3];
    i += 4;
    if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) return std::nullopt;
    return Color::rgb(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
  }
  // Steps over the selector alone, so the 5 of a cut-off "38;5" does not turn on blinking.
  ++i;
  return std::nullopt;
}

void apply_sgr(std::string_view params, Style& style) {
  std::vector<int> p;
  std::size_t start = 0;
  for (;;) {
    // Colon sub-parameters are read like semicolons; the underline colour they may carry is
    // dropped below anyway.
    std::size_t end = params.find_first_of(";:", start);
    std::string_view piece = params.substr(start, end == params.npos ? params.npos : end - start);
    int v = 0;
    // An empty piece counts as 0, so a bare ESC[m resets the style and "1;;3" reads as 1, 0, 3. A
    // number too large for int also becomes 0.
    if (piece.empty() || std::from_chars(piece.data(), piece.data() + piece.size(), v).ec != std::errc{}) v = 0;
    p.push_back(v);
    if (end == params.npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < p.size();) {
    const int c = p[i++];
    switch (c) {
      case 0: style = Style{}; break;
      case 1: style.add(mods::kBold); break;
      case 2: style.add(mods::kDim); break;
      case 3: style.add(mods::kItalic); break;
      case 4: style.add(mods::kUnderlined); break;
      case 5: style.add(mods::kSlowBlink); break;
      case 6: style.add(mods::kRapidBlink); break;
      case 7: style.add(mods::kReversed); break;
      case 8: style.add(mods::kHidden); break;
      case 9: style.add(mods::kCrossedOut); break;
      case 22: style.remove(mods::kBold | mods::kDim); break;
      case 23: style.remove(mods::kItalic); break;
      case 24: style.remove(mods::kUnderlined); break;
      case 25: style.remove(mods::kSlowBlink | mods::kRapidBlink); break;
      case 27: style.remove(mods::kReversed); break;
      case 28: style.remove(mods::kHidden); break;
      case 29: style.remove(mods::kCrossedOut); break;
      case 38:
        if (auto col = extended_color(p, i)) style.fg = *col;
        break;
      case 48:
        if (auto col = extended_color(p, i)) style.bg = *col;
        break;
      case 58: extended_color(p, i); break;  // underline colour: read and dropped
      case 39: style.fg = Color::reset(); break;
      case 49: style.bg = Color::reset(); break;
      default:
        // Bright codes land on indexes 8 to 15: 91 gives 91 - 90 + 8 = 9. Codes matched by no
        // range are ignored.
        if (c >= 30 && c <= 37)
          style.fg = Color::named(static_cast<std::uint8_t>(c - 30));
        else if (c >= 40 && c <= 47)
          style.bg = Color::named(static_cast<std::uint8_t>(c - 40));
        else if (c >= 90 && c <= 97)
          style.fg = Color::named(static_cast<std::uint8_t>(c - 90 + 8));
        else if (c >= 100 && c <= 107)
          style.bg = Color::named(static_cast<std::uint8_t>(c - 100 + 8));
        break;
    }
  }
}

}  // namespace

Text ansi_to_text(std::string_view text) {
  Text out;
  Style style;
  Line line;
  std::string piece;
  auto end_span = [&] {
    if (!piece.empty()) {
      // Text whose style did not really change joins the previous span: "a", ESC[0m, "b" in the
      // default style gives the single span "ab".
      if (!line.spans.empty() && line.spans.back().style == style) {
        line.spans.back().content += piece;
      } else {
        line.spans.emplace_back(std::move(piece), style);
      }
    }
    // Needed after both branches: the append leaves the piece as it was, and a moved-from string
    // has no guaranteed content.
    piece.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      end_span();
      out.lines.push_back(std::move(line));
      line = Line();
      ++i;
      continue;
    }
    if (b == 0x1B) {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        std::size_t j = i + 2;
        // Parameters lie below 0x40, so the first byte from 0x40 to 0x7E ends the sequence. In
        // ESC[1;31mX with ESC at 0, `j` stops at the m at 6, the parameters are "1;31", and
        // scanning resumes at X.
        while (j < text.size() &&
               !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E))
          ++j;
        if (j >= text.size()) break;  // cut off: dropped
        if (text[j] == 'm') {
          end_span();
          apply_sgr(text.substr(i + 2, j - i - 2), style);
        }
        i = j + 1;
        continue;
      }
      if (i + 1 < text.size() && (text[i + 1] == ']' || text[i + 1] == 'P' || text[i + 1] == 'X' ||
                                  text[i + 1] == '^' || text[i + 1] == '_')) {
        // A string sequence runs to BEL or ST (ESC "\").
        std::size_t j = i + 2;
        while (j < text.size() && text[j] != 0x07 && text[j] != 0x1B) ++j;
        // ST is two bytes, so `j` steps on to the backslash; otherwise it would show up as text.
        if (j < text.size() && text[j] == 0x1B && j + 1 < text.size() && text[j + 1] == '\\') ++j;
        // With no terminator `j` equals the text size, so the rest of the input is dropped and the
        // loop ends.
        i = j + 1;
        continue;
      }
      i += 2;
      continue;
    }
    const base::Utf8Step step = base::utf8_decode_at(text, i);
    const char32_t c = step.valid ? step.scalar : base::kReplacementChar;
    // Tab is the one control character kept. U+0080 to U+009F go as well as the ASCII controls,
    // since some terminals take U+009B as the start of a control sequence.
    if (c == U'\t' || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F))) base::utf8_append(piece, c);
    i += step.length;
  }
  end_span();
  // The last line is added even when empty: "a\n" gives two lines and an empty input gives one.
  out.lines.push_back(std::move(line));
  return out;
}

}  // namespace tevra::term
