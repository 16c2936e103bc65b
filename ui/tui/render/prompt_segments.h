// The pieces the decision blocks of the bottom pane are built from: the body of a permission
// request as rows by its class, the question form's tab bar, the two-line wrap of a question,
// and the small line builders the prompts share (title, option row, separator, padding, paths,
// times). Every text from a request passes the prompt sanitizer (control sequences and bidi
// controls removed) before it is measured.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/permission_types.h"
#include "ui/term/style.h"
#include "ui/tui/render/line_builders.h"

namespace tevra::tui {

// The body rows of a permission request, in order: a header, then fields, continuation and
// command rows by its preview's class.
std::vector<PermissionBodyItem> permission_body_rows(const protocol::PermissionRequest& request);
// One field row for the value's first line and a continuation row per further line.
void push_labelled_value(std::vector<PermissionBodyItem>& rows, std::string_view label, std::string_view value);

// A question as the tab bar shows it.
struct QuestionTab {
  std::string header;
  bool answered = false;
};
// " " then each header (cut to 12 columns) and three spaces; "Submit" after them when there is
// more than one question or the only one is multi-select; cut to the width with "…".
term::Line question_tab_bar(const std::vector<QuestionTab>& tabs, std::size_t current, bool only_multi_select,
                            bool submit_focused, bool light, std::size_t width);

// Greedy word wrap into at most `max_lines` lines, the last ending in "…" when words were left
// over. With kAllLines the whole text is kept and a word wider than a line is broken.
inline constexpr std::size_t kAllLines = static_cast<std::size_t>(-1);
std::vector<std::string> wrap_question_text(std::string_view text, std::size_t width, std::size_t max_lines = 2);

// At most `width` columns: the text when it fits, "" for 0, "…" for 1, else a prefix and "…".
std::string truncate_display_width(std::string_view text, std::size_t width);
// Appends spaces in `style` until the line is `width` columns wide.
void pad_line_to_width(term::Line& line, std::size_t width, const term::Style& style);
// "─" × width in the separator colour.
term::Line separator_line(std::size_t width);
// A selected option is a highlight bar over the whole width; another two spaces and the label.
term::Line option_row(std::string_view label, bool selected, std::size_t width, bool light);
// Two spaces and the text in the text colour, bold.
term::Line block_title_line(std::string_view text, bool light);
// The text followed by spaces up to `columns` display columns.
std::string pad_right(std::string_view text, std::size_t columns);
std::size_t spans_width(const std::vector<term::Span>& spans);
// "./rest" under the working directory, "~/rest" under the home folder, else the path.
std::string short_display_path(std::string_view path, std::string_view working_dir);
// The instant in the local time zone through a strftime pattern.
std::string local_time_delayed_format(std::chrono::system_clock::time_point instant, const char* pattern);
// (lines, characters) of a text of `line_count` lines holding `char_count` characters (the line
// breaks counted) when there are 6 lines or more than 200 characters; nothing otherwise.
std::optional<std::pair<std::size_t, std::size_t>> collapsed_text_stats(std::size_t line_count, std::size_t char_count);

// Colours of the prompt pieces.
term::Color prompt_text_colour(bool light);
inline constexpr term::Color kSeparatorColour = term::Color::rgb(91, 80, 224);

}  // namespace tevra::tui
