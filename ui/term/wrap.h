// The one layout of text into rows of a width: every region of the UI that shows text (answers,
// notices, tool output, boxes, tables, the paragraph widget) wraps through here, so text reads the
// same wherever it is drawn. Rows break at word boundaries (after spaces, and around wide
// characters such as CJK); a word is split only when it is wider than the row. Widths are the
// display columns of grapheme clusters, as the cell buffer draws them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ui/term/style.h"

namespace tevra::term {

// Bytes [start, end) of a text: one row.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// Columns `text` takes when drawn: the width of each grapheme cluster (0, 1 or 2), a TAB one
// column, escape sequences and control characters none.
std::size_t text_width(std::string_view text);

// The rows of `text`: "\n" ends a row (and belongs to none); the first row of each line is at most
// `width` columns, later rows of the same line at most `rest_width` (each at least 1). Spaces where
// a line breaks belong to no row; a line's leading spaces stay on its first row. An empty text
// gives one empty row; a text ending in "\n" gives no empty row after it. Escape sequences take
// no width and are never split.
std::vector<TextRange> wrap_text(std::string_view text, std::size_t width, std::size_t rest_width);
inline std::vector<TextRange> wrap_text(std::string_view text, std::size_t width) {
  return wrap_text(text, width, width);
}

// The columns a line's continuation rows are indented by when it wraps: its leading spaces, plus
// a leading marker and the space after it (a bullet or symbol of up to four columns such as "⏺",
// "•", "-", "└", "$", a number with "." or ")", or a bracketed tag such as "[guard]").
std::size_t hanging_indent(const Line& line);

// `line` laid out at `width` columns: one line per row, the spans cut at the row breaks with
// their styles, the line's style and alignment kept; rows after the first start with `indent`
// spaces (none when the indent leaves the row no room). A line that fits comes back as it is.
std::vector<Line> wrap_line(const Line& line, std::size_t width, std::size_t indent);

}  // namespace tevra::term
