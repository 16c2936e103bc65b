// HTML to markdown for web_fetch: the page is parsed by an HTML5 parser and walked once;
// headings, paragraphs, lists, links, images, emphasis, code, quotes and tables become their
// markdown forms, scripts, styles and other invisible parts are dropped, and runs of blank
// lines are collapsed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tevra::tools {

// Fails only when the parser produces no document.
std::expected<std::string, std::string> html_to_markdown(std::string_view html);

}  // namespace tevra::tools
