// The UI's text layer: display-width wrapping into byte ranges, truncation with an ellipsis,
// removal of control sequences, styled spans over byte ranges with links, and small line
// helpers. Pure functions, called by the renderers and the hyperlink layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/style.h"
#include "ui/term/wrap.h"

namespace tevra::tui {

struct LinkRange;

// One visual line: bytes [start, end) of a text.
using LineRange = term::TextRange;

struct StyleRange {
  std::size_t start = 0;
  std::size_t end = 0;
  term::Style style;
  friend bool operator==(const StyleRange&, const StyleRange&) = default;
};

// The visual lines of `text` at `width` columns (0 counts as 1), by the one text layout
// (term::wrap_text): "\n" ends a line; rows break at word boundaries, a word is split only when
// it is wider than the row; widths are display columns of grapheme clusters; escape sequences
// take no width and are never split. With `rest_width`, rows after the first of each line are
// that wide (a hanging indent).
std::vector<LineRange> wrap_to_width(std::string_view text, std::size_t width);
std::vector<LineRange> wrap_to_width(std::string_view text, std::size_t width, std::size_t rest_width);

// `text` when it fits `width`; "" for width 0; "…" for width 1; else the longest prefix of at
// most width - 1 columns followed by "…".
std::string truncate_to_width_ellipsis(std::string_view text, std::size_t width);

// `text` without control characters and escape sequences; with `keep_colours`, SGR sequences
// ("ESC [ ... m") stay.
std::string strip_control_sequences(std::string_view text, bool keep_colours);

// Spans for text[start, end): the base style patched by every style range containing each
// character (in list order), then by the first link range containing it.
std::vector<term::Span> styled_spans_for_range(std::string_view text, std::size_t start, std::size_t end,
                                               const term::Style& base, const std::vector<StyleRange>& styles,
                                               const std::vector<LinkRange>& links);

// The next range from [it, end) clipped to [lo, hi), offsets relative to lo; ranges outside the
// window, empty after clipping or without a style are skipped. Advances `it`.
std::optional<StyleRange> clip_style_range_next(std::vector<StyleRange>::const_iterator& it,
                                                std::vector<StyleRange>::const_iterator end, std::size_t lo,
                                                std::size_t hi);

// Line iteration: pieces split at "\n", each without one trailing "\r". `pos` advances; nullopt
// at the end.
std::optional<std::string> next_line_without_cr(std::string_view text, std::size_t& pos);
// Pieces split at "\n", empty ones skipped.
std::optional<std::string> next_nonempty_piece(std::string_view text, std::size_t& pos);
// Each line (as next_line_without_cr gives them) cleaned by strip_control_sequences.
std::vector<std::string> clean_lines(std::string_view text, bool keep_colours);

// The first `n` characters (scalar values) of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);
// The first `n` characters (scalar values) of `text`, then "…" when characters were cut.
std::string ui_truncate_chars_ellipsis(std::string_view text, std::size_t n);

// One line of program output as a terminal shows it: a carriage return goes back to the line's
// start, so what follows overwrites what was there ("10%\r100%" reads "100%"), and a TAB moves on
// to the next stop of every 8 columns (what it passes over keeps its text, or becomes blanks).
// Escape sequences take no column and stay in place; the line must hold no "\n".
std::string as_terminal_line(std::string_view line);
// Each TAB becomes one space, byte for byte, so ranges over the text still hold. The cell
// buffer drops a TAB, which would glue words and lose indents.
void tabs_to_spaces(std::string& text);
// Text from outside, made safe for one span: control characters and escape sequences removed
// (strip_control_sequences without colours), each TAB one space.
std::string clean_span_text(std::string_view text);
// The same for a one-line header or label: a line break becomes a space first.
std::string clean_one_line(std::string_view text);

// `text` without the bidirectional embedding, override and isolate controls (U+202A..U+202E,
// U+2066..U+2069), which can make a command read in another order than it runs.
std::string strip_bidi_controls(std::string_view text);
// Text from a request or the model for a decision box (permission, question, plan): one line,
// control sequences removed, each TAB a space, no bidi controls.
std::string clean_prompt_text(std::string_view text);
// The same for a text whose line breaks belong to it (a question put to the user): each line
// cleaned as above, the lines kept apart by "\n".
std::string clean_prompt_lines(std::string_view text);
// ' ', TAB, LF, CR, FF or VT.
bool is_ascii_space(char c);
// Each run of whitespace (spaces, TABs, line breaks) one space.
std::string collapse_whitespace(std::string_view text);

// One line of command output: its SGR colour sequences become spans over `base`; every other
// escape sequence and control character is dropped, each TAB is one space.
term::Line ansi_line(std::string_view line, const term::Style& base);

// Columns the line's spans take, as the cell buffer draws them.
std::size_t line_display_width(const term::Line& line);
// For `fit_lines_to_width`: each line's continuation rows go under its own marker
// (term::hanging_indent).
inline constexpr std::size_t kHangingIndent = static_cast<std::size_t>(-1);
// Lines wider than `width` laid out again at `width` by the one text layout (word breaking,
// styles and link markers kept); each continuation row starts with `indent` spaces and keeps the
// line's style. Lines that fit are kept.
std::vector<term::Line> fit_lines_to_width(std::vector<term::Line> lines, std::size_t width,
                                           std::size_t indent = kHangingIndent);
// Lines wider than `width` cut to width - 1 columns and ended with "…"; lines that fit are kept.
std::vector<term::Line> cut_lines_to_width(std::vector<term::Line> lines, std::size_t width);

}  // namespace tevra::tui
