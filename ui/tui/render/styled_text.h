// A text to wrap under a first-row and a continuation prefix, with style and link ranges over
// its bytes, and the one wrapping operation that answer text, notices, tool output and resumed
// history share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ui/term/style.h"
#include "ui/tui/render/hyperlink.h"
#include "ui/tui/render/text.h"

namespace tevra::tui {

struct StyledParagraph {
  std::string text;
  std::string first_prefix;
  std::string rest_prefix;
  std::vector<LinkRange> links;
  std::vector<StyleRange> styles;
  term::Style style;  // the base style, also of the prefixes
  friend bool operator==(const StyledParagraph&, const StyledParagraph&) = default;
};

// The paragraph wrapped at `width` columns: each row starts with its prefix (base style) and
// carries its bytes with the style ranges and links. The text is wrapped at the width minus the
// wider prefix (at least 1). An empty text gives no lines.
std::vector<term::Line> wrap_styled_text(const StyledParagraph& paragraph, std::size_t width);

// Each paragraph wrapped in turn, bare http(s) URLs added to its links.
std::vector<term::Line> render_tool_records_lines(const std::vector<StyledParagraph>& paragraphs, std::size_t width);

}  // namespace tevra::tui
