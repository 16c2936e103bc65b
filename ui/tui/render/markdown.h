// The markdown renderer of the assistant's answers: CommonMark with tables (cmark-gfm) turned
// into a flat text with line breaks plus style spans and link ranges over it. No syntax
// highlighting, no heading marks, no quote bars. The transcript writer, the plan box and the
// streaming text renderer call it; the answer-lines builder in ui/tui/app turns the result into
// toolkit lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/style.h"
#include "ui/tui/render/hyperlink.h"

namespace tevra::tui {

enum class SpanKind : std::uint8_t {
  kInlineCode = 0,
  kStrong = 1,
  kEmphasis = 2,
  kHeading = 3,
  kCodeBlock = 4,
  kTableRule = 5,
};

struct MarkdownSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  SpanKind kind = SpanKind::kStrong;
  friend bool operator==(const MarkdownSpan&, const MarkdownSpan&) = default;
};

// The renderer's result: lines separated by "\n" (no leading or trailing line break, never
// three in a row), links sorted by start, spans in the order they were recorded.
struct MarkdownRender {
  std::string text;
  std::vector<LinkRange> links;
  std::vector<MarkdownSpan> spans;
};

// Renders `text`; `width` (columns) only lays out tables. Only http:// and https:// link
// targets (scheme in any case) become links: a link's target is never shown, so any other
// scheme would be a hidden, clickable surprise.
MarkdownRender render_markdown(std::string_view text, std::size_t width);

// The style of a span kind for the light or dark theme.
term::Style span_style_for_kind(SpanKind kind, bool light);

// After leading white space: "- ", "* " or "+ " and more, or digits, "." or ")" and a space.
bool is_list_item_line(std::string_view line);
// The line holds one of ─ │ ┌ ┐ └ ┘ ├ ┤ ┬ ┴ ┼.
bool has_box_drawing_char(std::string_view line);

}  // namespace tevra::tui
