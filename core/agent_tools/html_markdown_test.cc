/*
 * Compares whole markdown results with the expected text for small pages, so a change in spacing
 * or blank lines fails as surely as a lost element, then tries both sides of the nesting limit.
 */
#include "core/agent_tools/html_markdown.h"

#include <gtest/gtest.h>

namespace tevra::tools {
namespace {

TEST(HtmlToMarkdown, CommonElements) {
  struct Case {
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"<html><head><title>T</title><style>p{}</style><script>var x;</script></head><body><h1>Hello</h1>"
       "<p>Some <b>bold</b>,  <em>soft</em>\n and <a href='/x'>a link</a>.</p></body></html>",
       "# Hello\n\nSome **bold**, *soft* and [a link](/x)."},
      {"<ul><li>one</li><li>two <code>x&lt;y</code></li></ul><ol><li>first</li><li>second</li></ol>",
       "- one\n- two `x<y`\n\n1. first\n2. second"},
      {"<pre><code>int main() {\n  return 0;\n}\n</code></pre><p>after</p>",
       "```\nint main() {\n  return 0;\n}\n```\n\nafter"},
      {"<blockquote><p>quoted</p></blockquote><hr><p>line<br>break</p><img src='a.png' alt='pic'>",
       "> quoted\n\n---\n\nline\nbreak\n\n![pic](a.png)"},
      {"<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table>",
       "| k | v |\n| --- | --- |\n| a | 1 |"},
      {"<h2>Title</h2><div><div>nested <span>text</span></div></div>", "## Title\n\nnested text"},
      {"plain &amp; simple", "plain & simple"},
  };
  for (const auto& c : cases) {
    auto md = html_to_markdown(c.html);
    // Ends the test here on an error, before *md would be read.
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(*md, c.want) << c.html;
  }
}

TEST(HtmlToMarkdown, DeepNestingKeepsTheTextWithoutTheParser) {
  // Parsing time grows with the square of the nesting; this page would take hours to parse.
  std::string html = "<p>intro &amp; more</p>";
  for (int i = 0; i < 1'000'000; ++i) html += "<b>";
  html += "deep <script>hidden()</script>text";
  auto md = html_to_markdown(html);
  ASSERT_TRUE(md.has_value());
  // The paragraph's end tag breaks the line, while b and script add no break.
  EXPECT_EQ(*md, "intro & more\ndeep text");
  // Nesting the parser handles quickly still goes through it.
  std::string moderate;
  for (int i = 0; i < 200; ++i) moderate += "<div>";
  moderate += "<h1>kept</h1>";
  // The 200 div tags and the h1 make an estimate of 201, within the limit of 256. The "# " shows
  // which route ran, since the text fallback would give only "kept".
  EXPECT_EQ(html_to_markdown(moderate).value_or(""), "# kept");
}

}  // namespace
}  // namespace tevra::tools
