/*
 * Prepares text for the cell buffer: removes control characters and escape sequences, measures and
 * cuts by display width, and builds styled spans from byte ranges. The span and prompt cleaners
 * are layers over strip_control_sequences, adding TAB replacement and, for prompts, the removal of
 * bidi controls. as_terminal_line instead keeps escape sequences, so its output still has to go
 * through a cleaner or the ANSI parser. The functions share no state; the line and range iterators
 * advance a position that the caller owns.
 */
#include "ui/tui/render/text.h"

#include <algorithm>

#include "core/base/grapheme.h"
#include "core/base/utf8.h"
#include "ui/term/ansi_text.h"
#include "ui/tui/render/hyperlink.h"

namespace tevra::tui {

namespace {

// CR also counts as a control here, but as_terminal_line handles CR and TAB before it asks.
bool is_control(char32_t c) { return (c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::vector<LineRange> wrap_to_width(std::string_view text, std::size_t width) { return term::wrap_text(text, width); }

std::vector<LineRange> wrap_to_width(std::string_view text, std::size_t width, std::size_t rest_width) {
  return term::wrap_text(text, width, rest_width);
}

std::string truncate_to_width_ellipsis(std::string_view text, std::size_t width) {
  if (width == 0) return {};
  if (base::display_width(text) <= width) return std::string(text);
  if (width == 1) return "…";
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = base::grapheme_length(text, i);
    const auto w = static_cast<std::size_t>(base::grapheme_width(text.substr(i, len)));
    // One column is reserved for the ellipsis. A wide character that would cross the limit is left
    // out whole, so the result can be narrower than asked: "日本語" at width 4 becomes "日…", 3
    // columns.
    if (used + w > width - 1) break;
    used += w;
    out.append(text.substr(i, len));
    i += len;
  }
  out += "…";
  return out;
}

std::string strip_control_sequences(std::string_view text, bool keep_colours) {
  // Most text holds no control character, escape sequence or C1 character: copied as it is.
  bool plain = true;
  for (std::size_t i = 0; i < text.size() && plain; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) plain = false;
    // C1 controls are U+0080..U+009F: 0xC2 followed by 0x80..0x9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) plain = false;
  }
  // The scan above looks only for control bytes, so validity is checked separately. Malformed text
  // takes the slow path, where its bad bytes become replacement characters.
  if (plain && base::utf8_is_valid(text)) return std::string(text);
  std::string out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char b = text[i];
    if (b == '\x1b') {
      if (i + 1 >= n) break;
      const char k = text[i + 1];
      // DCS, SOS, PM and APC strings: the payload goes together with its introducer, otherwise it
      // would show up as text.
      if (k == 'P' || k == 'X' || k == '^' || k == '_') {
        // Only ESC "\" ends these strings.
        std::size_t j = i + 2;
        for (; j < n; ++j)
          if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') break;
        // Without a terminator the string takes the rest of the text with it.
        i = j < n ? j + 2 : n;
        continue;
      }
      if (k == ']') {
        std::size_t j = i + 2;
        while (j < n && text[j] != '\x07' && text[j] != '\x1b') ++j;
        if (j >= n) break;
        // An OSC string may end with BEL or with ESC "\"; the extra step takes in the backslash,
        // which would otherwise be printed.
        if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') ++j;
        i = j + 1;
        continue;
      }
      if (k == '[') {
        std::size_t j = i + 2;
        // The first byte in 0x40..0x7E ends a CSI sequence: in ESC "[1;31m" that is the "m", since
        // digits and ";" lie below the range.
        while (j < n && !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E))
          ++j;
        if (j >= n) break;  // cut off by the end: dropped
        if (keep_colours && text[j] == 'm') {
          // Only parameter bytes are written back, so the kept sequence cannot carry anything else.
          std::string_view params = text.substr(i + 2, j - i - 2);
          bool clean = true;
          // Parameter bytes are 0x30..0x3F. One byte outside that range, such as a space, drops
          // the whole sequence.
          for (char c : params)
            if (!(c >= 0x30 && c <= 0x3F)) clean = false;
          if (clean) {
            out += "\x1b[";
            out += params;
            out += 'm';
          }
        }
        i = j + 1;
        continue;
      }
      // Any other escape is ESC and one character. Decoding that character, rather than skipping
      // one byte, keeps a multibyte one from leaving continuation bytes that would turn into
      // replacement characters.
      i += 1 + base::utf8_decode_at(text, i + 1).length;
      continue;
    }
    const base::Utf8Step step = base::utf8_decode_at(text, i);
    const char32_t c = step.valid ? step.scalar : base::kReplacementChar;
    // LF and CR are dropped here as well, so a caller that needs its line breaks must split first,
    // as clean_lines does, or replace them, as clean_one_line does.
    if (c == U'\t' || (c >= 0x20 && c <= 0x7E) || c >= 0xA0) base::utf8_append(out, c);
    i += step.length;
  }
  return out;
}

std::vector<term::Span> styled_spans_for_range(std::string_view text, std::size_t start, std::size_t end,
                                               const term::Style& base, const std::vector<StyleRange>& styles,
                                               const std::vector<LinkRange>& links) {
  std::vector<term::Span> out;
  end = std::min(end, text.size());
  if (start >= end) return out;
  // The style is the same between any two range boundaries: one look-up per piece, not per
  // character.
  std::vector<std::size_t> cuts{start, end};
  auto add_cut = [&](std::size_t at) {
    // Strict on both sides because `start` and `end` are cuts already.
    if (at > start && at < end) cuts.push_back(at);
  };
  for (const StyleRange& r : styles) {
    if (r.end <= start || r.start >= end) continue;
    add_cut(r.start);
    add_cut(r.end);
  }
  for (const LinkRange& l : links) {
    if (l.end <= start || l.start >= end) continue;
    add_cut(l.start);
    add_cut(l.end);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // A style over [2, 6) and a link over [4, 8) in text [0, 10) give the cuts 0, 2, 4, 6, 8, 10 and
  // so five pieces. No range begins or ends inside a piece, which is why testing its first byte
  // `p` is enough.
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::size_t p = cuts[k], q = cuts[k + 1];
    term::Style s = base;
    for (const StyleRange& r : styles)
      if (r.start <= p && p < r.end) s = s.patch(r.style);
    for (const LinkRange& l : links) {
      if (l.start <= p && p < l.end) {
        s = intern_hyperlink_url(s, l.url);
        break;
      }
    }
    std::string piece(text.substr(p, q - p));
    // A TAB would be dropped by the cell buffer: it shows as one space (its wrap width).
    tabs_to_spaces(piece);
    // Neighbouring pieces that end up with equal styles are joined, so a range boundary that
    // changes nothing does not split a span.
    if (!out.empty() && out.back().style == s) {
      out.back().content += piece;
    } else {
      out.emplace_back(std::move(piece), s);
    }
  }
  return out;
}

std::optional<StyleRange> clip_style_range_next(std::vector<StyleRange>::const_iterator& it,
                                                std::vector<StyleRange>::const_iterator end, std::size_t lo,
                                                std::size_t hi) {
  for (; it != end; ++it) {
    const StyleRange& r = *it;
    // Ranges beyond the window are skipped rather than ending the scan, so the list need not be
    // sorted.
    if (r.end <= lo || r.start >= hi) continue;
    // For the window [10, 20), a range [5, 15) is clipped to [10, 15) and returned as [0, 5).
    const std::size_t s = std::max(r.start, lo), e = std::min(r.end, hi);
    if (s >= e || r.style == term::Style{}) continue;
    // Stepped before returning, so that the next call resumes after this range instead of giving
    // it again.
    ++it;
    return StyleRange{s - lo, e - lo, r.style};
  }
  return std::nullopt;
}

std::optional<std::string> next_line_without_cr(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const std::size_t nl = text.find('\n', pos);
  std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
  // A final "\n" adds no empty line: after "a\n" `pos` equals the size and the next call ends. An
  // empty line in the middle comes back as an empty string, which differs from nullopt.
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  return std::string(piece);
}

std::optional<std::string> next_nonempty_piece(std::string_view text, std::size_t& pos) {
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // A "\r" is not removed here, so a line holding only "\r" counts as non-empty.
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

std::vector<std::string> clean_lines(std::string_view text, bool keep_colours) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto l = next_line_without_cr(text, pos)) out.push_back(strip_control_sequences(*l, keep_colours));
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < n && i < text.size(); ++c) i += base::utf8_decode_at(text, i).length;
  // The result is a view into `text` and must not outlive its bytes.
  return text.substr(0, i);
}

std::string ui_truncate_chars_ellipsis(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += base::utf8_decode_at(text, i).length;
    ++count;
  }
  // Reaching the end means nothing was cut, so a text of exactly `n` characters comes back without
  // the mark.
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "…";
  return out;
}

namespace {

constexpr std::size_t kTabStop = 8;

// The bytes of the escape sequence at `i` (text[i] is ESC): as far as strip_control_sequences
// reads one, so what it keeps or drops afterwards is the same sequence.
std::size_t escape_length(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  // A lone ESC counts as one byte and an unfinished sequence runs to the end. The length is
  // therefore at least 1, and the loop in as_terminal_line moves forward.
  if (i + 1 >= n) return n - i;
  const char k = text[i + 1];
  std::size_t j = i + 2;
  if (k == 'P' || k == 'X' || k == '^' || k == '_') {
    while (j < n && !(text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\')) ++j;
    return (j < n ? j + 2 : n) - i;
  }
  if (k == ']') {
    while (j < n && text[j] != '\x07' && text[j] != '\x1b') ++j;
    if (j >= n) return n - i;
    if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') ++j;
    return j + 1 - i;
  }
  if (k == '[') {
    while (j < n && !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E)) ++j;
    return (j < n ? j + 1 : n) - i;
  }
  return 1 + base::utf8_decode_at(text, i + 1).length;
}

}  // namespace

std::string as_terminal_line(std::string_view line) {
  // Without CR or TAB the column only moves forward one character at a time, so the line already
  // reads as shown.
  if (line.find_first_of("\r\t") == std::string_view::npos) return std::string(line);
  // One entry per column: what the column shows, with the escape sequences written before it.
  // The second column of a wide character is held by an empty entry.
  struct Cell {
    std::string text;
    bool second_half = false;
  };
  std::vector<Cell> cells;
  std::string pending;  // escape sequences and zero-width characters not yet placed
  std::size_t col = 0;
  auto reach = [&](std::size_t to) {
    while (cells.size() < to) cells.push_back(Cell{" ", false});
  };
  // A wide character cut in half by an overwrite leaves a blank in the half that remains.
  auto free_column = [&](std::size_t c) {
    if (c >= cells.size()) return;
    if (cells[c].second_half && c > 0) cells[c - 1] = Cell{" ", false};
    // Both halves have to be considered: in "日\rx" the "x" replaces the first half and the second
    // becomes a blank, giving "x ".
    if (!cells[c].second_half && c + 1 < cells.size() && cells[c + 1].second_half) cells[c + 1] = Cell{" ", false};
  };
  for (std::size_t i = 0; i < line.size();) {
    const char b = line[i];
    if (b == '\r') {
      // Only the column moves; the cells stay until something is written over them, so "abc\rX"
      // reads "Xbc".
      col = 0;
      ++i;
      continue;
    }
    if (b == '\t') {
      // `filled` is taken before reach() adds cells, since it tells whether the TAB starts in new
      // columns.
      const std::size_t from = col, filled = cells.size();
      // Column 3 moves to 8 and column 8 to 16, so a TAB on a stop still advances.
      col = (col / kTabStop + 1) * kTabStop;
      reach(col);
      // Sequences before a TAB into new columns (a colour's end) go before its blanks.
      if (from >= filled && !pending.empty()) {
        cells[from].text.insert(0, pending);
        pending.clear();
      }
      ++i;
      continue;
    }
    if (b == '\x1b') {
      const std::size_t len = escape_length(line, i);
      pending.append(line.substr(i, len));
      i += len;
      continue;
    }
    const std::size_t len = base::grapheme_length(line, i);
    const std::string_view bytes = line.substr(i, len);
    i += len;
    const base::Utf8Step step = base::utf8_decode_at(bytes, 0);
    const char32_t c = step.valid ? step.scalar : base::kReplacementChar;
    const int w = is_control(c) ? 0 : base::grapheme_width(bytes);
    if (w <= 0) {
      // A lone mark joins the character before it; a control character is dropped later.
      if (!is_control(c) && col > 0 && col <= cells.size()) {
        cells[col - 1].text.append(bytes);
      } else {
        pending.append(bytes);
      }
      continue;
    }
    const auto width = static_cast<std::size_t>(w);
    reach(col + width);
    // Must run before the new cells are stored, because it reads the old ones to find wide
    // characters that are about to be cut.
    for (std::size_t k = 0; k < width; ++k) free_column(col + k);
    // Waiting sequences go directly before the character they preceded. The string is moved from
    // here, and the clear() below makes it empty for certain before it is used again.
    cells[col] = Cell{std::move(pending) + std::string(bytes), false};
    pending.clear();
    for (std::size_t k = 1; k < width; ++k) cells[col + k] = Cell{"", true};
    col += width;
  }
  std::string out;
  for (const Cell& cell : cells) out += cell.text;
  // Sequences after the last character, such as a closing colour reset, have no cell and are added
  // at the end.
  out += pending;
  return out;
}

void tabs_to_spaces(std::string& text) {
  for (char& c : text)
    if (c == '\t') c = ' ';
}

std::string clean_span_text(std::string_view text) {
  std::string out = strip_control_sequences(text, false);
  tabs_to_spaces(out);
  return out;
}

std::string clean_one_line(std::string_view text) {
  std::string joined(text);
  // Done before the cleaning, which would drop "\n" and glue the words around it. "\r\n" gives one
  // space, as the CR is dropped later.
  for (char& c : joined)
    if (c == '\n') c = ' ';
  return clean_span_text(joined);
}

std::string strip_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // U+202A..U+202E are E2 80 AA..AE; U+2066..U+2069 are E2 81 A6..A9.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      // 0xE2 is never a continuation byte in UTF-8, so a match in valid text starts at a character
      // and the three bytes are exactly one control.
      if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        i += 3;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The bidi controls are removed last, from the valid UTF-8 that the cleaning returns, so the byte
// patterns can be relied on.
std::string clean_prompt_text(std::string_view text) { return strip_bidi_controls(clean_one_line(text)); }

std::string clean_prompt_lines(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (auto line = next_line_without_cr(text, pos)) {
    // A flag, not a test for empty output, so that a leading empty line keeps its break.
    // "a\n\nb\n" becomes "a\n\nb": inner empty lines stay, the final break does not.
    if (!first) out += '\n';
    first = false;
    out += strip_bidi_controls(clean_span_text(*line));
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : text) {
    // Runs at either end shrink to one space instead of being trimmed: " a \t\n b" becomes " a b".
    // Non-ASCII spaces are left as they are.
    if (is_ascii_space(c)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

term::Line ansi_line(std::string_view line, const term::Style& base) {
  term::Line out;
  const term::Text text = term::ansi_to_text(line);
  // The spans of all parsed lines go into one line, so the result is a single row whatever the
  // parser returns.
  for (const term::Line& l : text.lines) {
    for (const term::Span& s : l.spans) {
      if (s.content.empty()) continue;
      std::string content = s.content;
      tabs_to_spaces(content);
      // The parsed style is laid over `base`, which shows through wherever the sequences set
      // nothing.
      out.spans.emplace_back(std::move(content), base.patch(s.style));
    }
  }
  return out;
}

std::size_t line_display_width(const term::Line& line) { return line.width(); }

std::vector<term::Line> fit_lines_to_width(std::vector<term::Line> lines, std::size_t width, std::size_t indent) {
  if (width == 0) width = 1;
  bool any_wide = false;
  for (const term::Line& l : lines)
    if (line_display_width(l) > width) any_wide = true;
  // When every line fits, the vector goes back as it came, with no line rebuilt.
  if (!any_wide) return lines;
  std::vector<term::Line> out;
  out.reserve(lines.size() + 4);
  for (term::Line& l : lines) {
    if (line_display_width(l) <= width) {
      out.push_back(std::move(l));
      continue;
    }
    // The hanging indent is worked out for each line from its own text, so lines with different
    // markers can share one call.
    for (term::Line& row : term::wrap_line(l, width, indent == kHangingIndent ? term::hanging_indent(l) : indent))
      out.push_back(std::move(row));
  }
  return out;
}

std::vector<term::Line> cut_lines_to_width(std::vector<term::Line> lines, std::size_t width) {
  // Keeps `width - 1` below from wrapping around; at width 1 a line that is too wide becomes just
  // the mark.
  if (width == 0) width = 1;
  for (term::Line& line : lines) {
    if (line_display_width(line) <= width) continue;
    // Keep width - 1 columns, then the mark in the style of the text it replaces.
    std::vector<term::Span> kept;
    std::size_t used = 0;
    term::Style mark_style = line.spans.empty() ? term::Style{} : line.spans.front().style;
    for (const term::Span& span : line.spans) {
      std::string piece;
      bool full = false;
      for (std::size_t i = 0; i < span.content.size();) {
        const std::size_t len = base::grapheme_length(span.content, i);
        const auto w = static_cast<std::size_t>(base::grapheme_width(std::string_view(span.content).substr(i, len)));
        if (used + w > width - 1) {
          full = true;
          break;
        }
        piece.append(span.content, i, len);
        used += w;
        i += len;
      }
      // Updated for each span visited, so it ends as the style of the span where the cut falls.
      // With "abc" in red and "def" in blue at width 4, "abc" is kept and the mark is blue.
      mark_style = span.style;
      if (!piece.empty()) {
        // The span is copied and only its text replaced, so its other properties survive the cut.
        term::Span cut = span;
        cut.content = std::move(piece);
        kept.push_back(std::move(cut));
      }
      if (full) break;
    }
    kept.emplace_back("…", mark_style);
    line.spans = std::move(kept);
  }
  return lines;
}

}  // namespace tevra::tui
