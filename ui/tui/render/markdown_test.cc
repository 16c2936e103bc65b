/*
 * Runs small markdown inputs through render_markdown and checks the plain text, then the spans and
 * links, which are ranges into that text. Most tables go through one golden comparison: describe
 * turns each result into readable lines, and the joined string is compared once at the end. The
 * other tests state their expectations in place, mostly as tables of cases with SCOPED_TRACE
 * naming the failing row. Two functions that look at a single line and the style lookup are tested
 * directly, without rendering.
 */
#include "ui/tui/render/markdown.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ui/tui/render/markdown_table.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

// These short names are written into the golden text through describe, so changing one changes the
// expected output of the table test.
std::string kind_name(SpanKind k) {
  switch (k) {
    case SpanKind::kInlineCode: return "code";
    case SpanKind::kStrong: return "strong";
    case SpanKind::kEmphasis: return "em";
    case SpanKind::kHeading: return "heading";
    case SpanKind::kCodeBlock: return "codeblock";
    case SpanKind::kTableRule: return "rule";
  }
  // Reached only by a value outside the enumerators above. With no default label, a compiler can
  // warn when a new kind is added.
  return "?";
}

// The rendered text, then every span and link with the text it covers.
std::string describe(const MarkdownRender& r) {
  // Ranges are half-open byte offsets into the text, so the length passed to substr is end minus
  // start. Printing the covered text beside the numbers makes a shifted offset easy to see in a
  // golden diff.
  std::string out = r.text + "\n";
  for (const auto& s : r.spans)
    out += fmt::format("  {} [{},{}) \"{}\"\n", kind_name(s.kind), s.start, s.end,
                       r.text.substr(s.start, s.end - s.start));
  for (const auto& l : r.links)
    out += fmt::format("  link [{},{}) \"{}\" -> {}\n", l.start, l.end, r.text.substr(l.start, l.end - l.start), l.url);
  return out;
}

// The covered text must match exactly: a span that also took in a neighbouring space or line break
// would not count. Where it sits is not checked, so equal text elsewhere with the same kind
// satisfies it too.
bool has_span(const MarkdownRender& r, SpanKind k, std::string_view covered) {
  for (const auto& s : r.spans)
    if (s.kind == k && r.text.substr(s.start, s.end - s.start) == covered) return true;
  return false;
}

// Compares only the text, at width 80; spans and links are left to the tests below.
TEST(Markdown, TextCases) {
  struct Case {
    const char* name;
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only blank lines", "\n\n   \n\n", ""},
      {"heading without hashes", "# Title\n\nbody", "Title\n\nbody"},
      {"two source lines", "one\ntwo", "one\ntwo"},
      {"ordered list from 3", "3. a\n4. b\n5. c", "3. a\n4. b\n5. c"},
      {"nested bullets", "- a\n  - b\n- c", "- a\n  - b\n- c"},
      {"fenced code without fences", "```rust\nfn x() {}\n```", "fn x() {}"},
      {"a TAB in a fence is one space", "```\n\tx\n```", " x"},
      {"strong line set apart", "before\n**Bold**\nafter", "before\n\nBold\n\nafter"},
      {"strong inside a sentence", "a **b** c", "a b c"},
      {"thematic break", "a\n\n---\n\nb", "a\n\nb"},
      {"html gone", "<div>x</div>\n\npara <b>bold</b> tail", "para bold tail"},
      {"four blank lines to one", "a\n\n\n\n\nb", "a\n\nb"},
      {"image alt text", "![alt text](https://x/y.png)", "alt text"},
      {"task items stay literal", "- [ ] todo\n- [x] done", "- [ ] todo\n- [x] done"},
      {"strikethrough stays literal", "~~gone~~", "~~gone~~"},
      {"block quote without marks", "> quoted", "quoted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_markdown(c.input, 80).text, c.text);
  }
}

TEST(Markdown, SpansAndLinks) {
  const auto heading = render_markdown("# Title", 80);
  EXPECT_TRUE(has_span(heading, SpanKind::kHeading, "Title"));
  const auto code = render_markdown("```\nfn x() {}\n```", 80);
  EXPECT_TRUE(has_span(code, SpanKind::kCodeBlock, "fn x() {}"));
  const auto inline_code = render_markdown("run `ls` now", 80);
  EXPECT_TRUE(has_span(inline_code, SpanKind::kInlineCode, "ls"));
  const auto strong = render_markdown("x\n**Bold**", 80);
  EXPECT_TRUE(has_span(strong, SpanKind::kStrong, "Bold"));

  struct LinkCase {
    const char* input;
    const char* text;
    // A null url means the label must stay in the text while no link is recorded, as for schemes
    // other than http and https. The upper-case row shows that the scheme matches in any case and
    // the url is kept as written.
    const char* url;  // nullptr: no link
  };
  const LinkCase links[] = {
      {"see [docs](https://example.com/d)", "see docs", "https://example.com/d"},
      {"see [docs](HTTP://EXAMPLE.com)", "see docs", "HTTP://EXAMPLE.com"},
      {"[x](file:///etc/passwd)", "x", nullptr},
      {"[x](javascript:alert(1))", "x", nullptr},
      {"[x](mailto:a@b.c)", "x", nullptr},
      {"[](https://empty.text)", "", nullptr},
  };
  for (const LinkCase& c : links) {
    SCOPED_TRACE(c.input);
    const auto r = render_markdown(c.input, 80);
    EXPECT_EQ(r.text, c.text);
    if (c.url) {
      // ASSERT rather than EXPECT, because links[0] below must exist. A failure here leaves the
      // whole test, so later rows do not run.
      ASSERT_EQ(r.links.size(), 1u);
      EXPECT_EQ(r.links[0].url, c.url);
      // Both rows that expect a link use the label "docs"; a new row with another label needs its
      // own expected text here.
      EXPECT_EQ(r.text.substr(r.links[0].start, r.links[0].end - r.links[0].start), "docs");
    } else {
      EXPECT_TRUE(r.links.empty());
    }
  }
}

// The second column is two wide for "22", plus a space on each side, which gives four dashes. The
// header "b" stays on the left although the column is marked right-aligned, and "22" fills its
// column, so body alignment does not show here.
TEST(Markdown, SmallTableIsASquareGrid) {
  const auto r = render_markdown("| a | b |\n|---|--:|\n| 1 | 22 |", 80);
  EXPECT_EQ(r.text,
            "┌───┬────┐\n"
            "│ a │ b  │\n"
            "├───┼────┤\n"
            "│ 1 │ 22 │\n"
            "└───┴────┘");
  EXPECT_TRUE(has_span(r, SpanKind::kStrong, "a"));
  EXPECT_TRUE(has_span(r, SpanKind::kStrong, "b"));
  // A rule span covers the border line without its line break. Each box character takes three
  // bytes in UTF-8, so these ten columns are a range of 30 bytes.
  EXPECT_TRUE(has_span(r, SpanKind::kTableRule, "┌───┬────┐"));
  EXPECT_FALSE(has_span(r, SpanKind::kStrong, "22"));
}

TEST(Markdown, TableLayoutsGolden) {
  // One table of the layout rules: the same table at several widths, long labels, tall cells,
  // short rows, and cells with styles and links.
  struct Case {
    const char* name;
    std::string input;
    std::size_t width;
  };
  const std::string small = "| a | b |\n|---|---|\n| 1 | 2 |";
  // Rendered at three widths below, so the same spans and links are checked after each layout has
  // moved them to different offsets.
  const std::string styled =
      "| key | value |\n|:---|:---:|\n| a | **bold** and `code` |\n| [site](https://ex.am/p) | x |";
  const std::string wide = "| name | description | notes |\n|---|---|--:|\n| alpha | " + std::string(60, 'd') +
                           " | short |\n| beta | b | " + std::string(40, 'n') + " |";
  const std::string long_label = "| a label that is much longer than half | b | c |\n|---|---|---|\n| " +
                                 std::string(30, 'x') + " | " + std::string(20, 'y') + " | z |";
  // Differs from five_lines by one letter in the last cell, 60 against 61. At the same width of 46
  // the pair pins the point where the layout changes from grid to records.
  const std::string four_lines = "| a | b | c |\n|---|---|---|\n| " + std::string(30, 'a') + " | " +
                                 std::string(30, 'b') + " | " + std::string(60, 'c') + " |";
  const std::string five_lines = "| a | b | c |\n|---|---|---|\n| " + std::string(30, 'a') + " | " +
                                 std::string(30, 'b') + " | " + std::string(61, 'c') + " |";
  const Case cases[] = {
      {"15 columns: pipes", small, 15},
      {"16 columns: grid", small, 16},
      {"cell styles and links in the grid", styled, 56},
      {"cell styles and links as pipes", styled, 15},
      {"cell styles and links as records", styled, 18},
      {"too wide: records", wide, 36},
      {"header only too wide: pipes", "| " + std::string(20, 'h') + " | " + std::string(20, 'k') + " |\n|---|---|", 16},
      {"long label on its own line", long_label, 26},
      {"cells of four lines: grid", four_lines, 46},
      {"a cell of five lines: records", five_lines, 46},
      {"short rows get empty cells", "| a | b | c |\n|---|---|---|\n| 1 |\n| 1 | 2 | 3 |", 36},
      {"middle line of a tall row", "| a | b |\n|---|---|\n| " + std::string(40, 'x') + " | y |", 26},
      {"right and centre alignment", "| left | mid | right |\n|:--|:-:|--:|\n| a | b | c |", 36},
  };
  // Names, widths and order all go into the one golden string, so renaming or reordering a case
  // changes the expected file even when the rendering is the same.
  std::string all;
  for (const Case& c : cases) {
    all += fmt::format("== {} (width {})\n", c.name, c.width);
    all += describe(render_markdown(c.input, c.width));
  }
  testing::expect_golden("markdown_tables", all);
}

// Calls the layout directly with no alignments, header or rows, a table that does not come from
// parsed markdown here.
TEST(Markdown, TableWithoutCellsAppendsNothing) {
  MarkdownRender out;
  layout_markdown_table(MarkdownTable{}, 80, out);
  EXPECT_TRUE(out.text.empty());
}

// A list marker needs a space and then some text: "- " and "3.x" both fail. ASCII pipes do not
// count as box drawing.
TEST(Markdown, LineTests) {
  struct Case {
    const char* line;
    bool list;
    bool box;
  };
  const Case cases[] = {
      {"- item", true, false},     {"  * item", true, false}, {"+ x", true, false},  {"- ", false, false},
      {"12. twelve", true, false}, {"3) three", true, false}, {"3.x", false, false}, {"plain", false, false},
      {"│ a │", false, true},      {"└──┘", false, true},     {"|a|", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_list_item_line(c.line), c.list);
    EXPECT_EQ(has_box_drawing_char(c.line), c.box);
  }
}

// Inline code is checked under both values of the flag because its colour differs between them;
// strong and emphasis are checked only for their modifier.
TEST(Markdown, SpanStylesByTheme) {
  EXPECT_EQ(span_style_for_kind(SpanKind::kInlineCode, true).fg, term::Color::rgb(121, 197, 123));
  EXPECT_EQ(span_style_for_kind(SpanKind::kInlineCode, false).fg, term::Color::rgb(131, 209, 151));
  EXPECT_EQ(span_style_for_kind(SpanKind::kStrong, false).add_modifier, term::mods::kBold);
  EXPECT_EQ(span_style_for_kind(SpanKind::kEmphasis, false).add_modifier, term::mods::kItalic);
  EXPECT_EQ(span_style_for_kind(SpanKind::kTableRule, true).fg, term::Color::rgb(140, 142, 146));
}

}  // namespace
}  // namespace tevra::tui
