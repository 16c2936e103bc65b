/*
 * Turns paragraphs into terminal lines by wrapping the bare text into byte ranges first and
 * building the spans of each range afterwards, so style and link offsets keep referring to the
 * unwrapped text. Both public functions share one helper and differ in the links they pass to it.
 */
#include "ui/tui/render/styled_text.h"

#include <algorithm>

#include "core/base/utf8.h"

namespace tevra::tui {

namespace {

std::vector<term::Line> wrap_with_links(const StyledParagraph& p, const std::vector<LinkRange>& links,
                                        std::size_t width) {
  std::vector<term::Line> out;
  if (p.text.empty()) return out;
  // The wider prefix is taken off every row: with prefixes of 2 and 4 columns at width 80, the
  // first row also wraps at 76.
  const std::size_t prefix = std::max(base::display_width(p.first_prefix), base::display_width(p.rest_prefix));
  const std::size_t wrap = width > prefix ? width - prefix : 1;
  const auto ranges = wrap_to_width(p.text, wrap);
  out.reserve(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    term::Line line;
    const std::string& pre = i == 0 ? p.first_prefix : p.rest_prefix;
    if (!pre.empty()) line.spans.emplace_back(pre, p.style);
    auto spans = styled_spans_for_range(p.text, ranges[i].start, ranges[i].end, p.style, p.styles, links);
    line.spans.insert(line.spans.end(), std::make_move_iterator(spans.begin()), std::make_move_iterator(spans.end()));
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::vector<term::Line> wrap_styled_text(const StyledParagraph& paragraph, std::size_t width) {
  return wrap_with_links(paragraph, paragraph.links, width);
}

std::vector<term::Line> render_tool_records_lines(const std::vector<StyledParagraph>& paragraphs, std::size_t width) {
  std::vector<term::Line> out;
  for (const StyledParagraph& p : paragraphs) {
    // URLs are looked up per paragraph because link offsets count from the start of that
    // paragraph's text.
    auto lines = wrap_with_links(p, linkify_urls(p.text, p.links), width);
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return out;
}

}  // namespace tevra::tui
