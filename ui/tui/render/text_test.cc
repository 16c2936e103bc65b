/*
 * These tables pin down how terminal text is wrapped, truncated, stripped of control sequences,
 * cut into styled spans and fitted into rows. Inputs mix plain words with wide characters, emoji
 * clusters, combining marks and escape sequences, since bytes, code points and columns differ for
 * these. Most tests loop over a local table of cases and compare whole strings; the span tests
 * also check styles. Positions given to the span and range functions are byte offsets into the
 * text, while widths are terminal columns.
 */
#include "ui/tui/render/text.h"

#include <gtest/gtest.h>

#include "ui/tui/render/hyperlink.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

// Turns the byte ranges from wrap_to_width back into strings, so that a case can list the rows it
// expects. Bytes that fall between two ranges, such as a line break or the space at a word break,
// appear in no row.
std::vector<std::string> wrapped(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  for (const LineRange& r : wrap_to_width(text, width)) out.emplace_back(text.substr(r.start, r.end - r.start));
  return out;
}

TEST(WrapToWidth, Table) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  // Widths count columns: "ab中" needs 2 + 2 = 4, so at width 3 the wide character moves to the
  // next row. A row takes at least one character even when that one is too wide, as with "中" at 1
  // or any text at width 0, so wrapping goes forward. Escape sequences take no column and stay
  // with the text around them.
  const Case cases[] = {
      {"abcdef", 3, {"abc", "def"}},
      {"abc", 0, {"a", "b", "c"}},
      {"ab中", 3, {"ab", "中"}},
      {"中", 1, {"中"}},
      {"a\r\nb", 10, {"a\r", "b"}},
      {"x\x1b[31mabc\x1b[0m", 3, {"x\x1b[31mab", "c\x1b[0m"}},
      {"ab\x1b[31", 1, {"a", "b\x1b[31"}},  // unterminated CSI hides the rest
      {"", 5, {""}},
      {"\n", 5, {""}},
      {"a\n\nb", 5, {"a", "", "b"}},
      {"a\n", 5, {"a"}},
      {"\t\t\t", 2, {"\t\t"}},                        // white space beyond the row belongs to no row
      {"a b c", 2, {"a", "b", "c"}},                  // rows break between words; the spaces there belong to none
      {"w045 w046 w047", 10, {"w045 w046", "w047"}},  // a word shorter than the row is never split
      {"e\xcc\x81"
       "f",
       1,
       {"e\xcc\x81", "f"}},  // a combining mark stays with its base
      {"a\x1b]8;;http://x\x07"
       "bc",
       2,
       {"a\x1b]8;;http://x\x07"
        "b",
        "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapped(c.text, c.width), c.lines) << c.text;
}

TEST(TruncateToWidthEllipsis, Table) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string out;
  };
  // The ellipsis takes one column of the width. "hello" at 4 keeps three letters plus "…", and
  // "中文字" at 4 keeps one character (2 + 1 = 3), as a second would make 5. Text that fits exactly
  // gets no ellipsis, and width 0 leaves no room even for that.
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hel…"},
      {"hello", 1, "…"},
      {"hello", 0, ""},
      {"中文字", 4, "中…"},
      {"中文字", 6, "中文字"},
      {"中文字", 5, "中文…"},
      {"", 0, ""},
      // A cluster is kept whole or left out whole, at its terminal width.
      {"🇨🇳🇨🇳🇨🇳", 5, "🇨🇳🇨🇳…"},
      {"🇨🇳🇨🇳🇨🇳", 4, "🇨🇳…"},
      {"👨‍👩‍👧abc", 3, "👨‍👩‍👧…"},
      {"👍🏽👍🏽x", 4, "👍🏽…"},
      {"❤️❤️", 4, "❤️❤️"},
      {"❤️❤️x", 4, "❤️…"},
  };
  // The width is printed as well because several cases share the same text.
  for (const Case& c : cases) EXPECT_EQ(truncate_to_width_ellipsis(c.text, c.width), c.out) << c.text << " " << c.width;
}

TEST(StripControlSequences, Table) {
  struct Case {
    std::string text;
    bool keep;
    std::string out;
  };
  // With keep set, colour sequences (CSI ending in "m") survive while titles and screen clearing
  // still go. Some literals are split in two because a hex escape takes every hex digit that
  // follows: "\x07c" in one piece would be a single escape, not BEL and "c".
  const Case cases[] = {
      {"a\tb\x07"
       "c",
       false, "a\tbc"},
      {"x\x1b[1;31my\x1b]0;title\x07z", false, "xyz"},
      {"x\x1b[1;31my\x1b]0;title\x07z", true, "x\x1b[1;31myz"},
      {"a\nb\r", false, "ab"},
      {"a\x1bPdata\x1b\\b", false, "ab"},
      {"a\x1bPda\x1bta", false, "a"},  // ESC without "\" does not end the string
      {"a\x1b]52;c;Zm9v\x1b\\b", false, "ab"},
      {"a\x1b[2Jb\x1b[1", true, "ab"},
      {"a\xc2\x9b"
       "b",
       false, "ab"},  // C1 CSI dropped
      {"a\x1b"
       "cb",
       false, "ab"},
      {"中\x7f", false, "中"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_control_sequences(c.text, c.keep), c.out) << c.text;
}

TEST(StyledSpans, StylesPatchInOrderAndLinksMark) {
  // The style edges 0, 3, 5 and 8 and the link edges 6 and 11 cut the text into [0,3), [3,5),
  // [5,6), [6,8) and [8,11), hence five spans. Bytes 3 to 5 lie under both style ranges, byte 5
  // under the bold one only.
  const std::string text = "hello world";
  term::Style base;
  base.fg = term::colors::kWhite;
  std::vector<StyleRange> styles = {
      {0, 5, term::Style{}.set_fg(term::colors::kRed)},
      {3, 8, term::Style{}.add(term::mods::kBold)},
  };
  std::vector<LinkRange> links = {{6, 11, "https://example.com/styled"}};
  auto spans = styled_spans_for_range(text, 0, text.size(), base, styles, links);
  ASSERT_EQ(spans.size(), 5u);
  EXPECT_EQ(spans[0].content, "hel");
  EXPECT_EQ(spans[0].style.fg, term::colors::kRed);
  EXPECT_EQ(spans[1].content, "lo");
  EXPECT_TRUE(spans[1].style.add_modifier & term::mods::kBold);
  EXPECT_EQ(spans[2].content, " ");
  EXPECT_EQ(spans[2].style.fg, term::colors::kWhite);
  EXPECT_EQ(spans[3].content, "wo");
  // A link travels in the span's underline colour as a marker id, which the hyperlink table turns
  // back into the URL. The assertions come first because the optional values are dereferenced
  // right after.
  ASSERT_TRUE(spans[3].style.underline_color);
  auto id = link_marker_id(*spans[3].style.underline_color);
  ASSERT_TRUE(id);
  EXPECT_EQ(hyperlink_url_by_id(*id), "https://example.com/styled");
  EXPECT_EQ(spans[4].content, "rld");
  // An empty range gives no spans at all, not one empty span.
  EXPECT_TRUE(styled_spans_for_range(text, 4, 4, base, styles, links).empty());
}

TEST(ClipStyleRange, SkipsOutsideEmptyAndUnstyled) {
  const term::Style red = term::Style{}.set_fg(term::colors::kRed);
  const std::vector<StyleRange> ranges = {
      {0, 2, red}, {2, 8, red}, {5, 6, term::Style{}}, {7, 20, red}, {20, 30, red},
  };
  // The iterator is carried from call to call, so the ranges must be in order and each is visited
  // once.
  auto it = ranges.cbegin();
  std::vector<StyleRange> got;
  while (auto r = clip_style_range_next(it, ranges.cend(), 4, 10)) got.push_back(*r);
  // Results are relative to the window start 4: {2, 8} is clipped to {4, 8} and becomes {0, 4},
  // and {7, 20} is clipped to {7, 10} and becomes {3, 6}. The range without a style is dropped
  // although it lies inside.
  EXPECT_EQ(got, (std::vector<StyleRange>{{0, 4, red}, {3, 6, red}}));
}

TEST(LineHelpers, SplitAndClean) {
  // Both helpers keep their place in pos, which must go back to 0 before another text is read.
  std::size_t pos = 0;
  std::vector<std::string> lines;
  while (auto l = next_line_without_cr("a\r\nb\r\r\n\nc", pos)) lines.push_back(*l);
  // Only one carriage return before the line feed is removed, so "b\r\r\n" leaves "b\r". The empty
  // line is kept here, while next_nonempty_piece skips it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "", "c"}));
  pos = 0;
  lines.clear();
  while (auto l = next_nonempty_piece("\n\na\n\nb\n", pos)) lines.push_back(*l);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clean_lines("x\x1b[31my\r\nz\x07", false), (std::vector<std::string>{"xy", "z"}));
  EXPECT_EQ(clean_lines("x\x1b[31my", true), (std::vector<std::string>{"x\x1b[31my"}));
}

TEST(LineHelpers, CleaningForSpans) {
  // The limit counts characters, not columns, and the ellipsis comes on top of it: a limit of 2
  // keeps two wide characters and adds "…".
  EXPECT_EQ(ui_truncate_chars_ellipsis("中文字", 2), "中文…");
  EXPECT_EQ(ui_truncate_chars_ellipsis("abc", 3), "abc");
  // The C1 introducer is removed by itself, so the "1m" after it stays as ordinary text.
  EXPECT_EQ(clean_span_text("a\tb\x1b[2Jc\xc2\x9b"
                            "1m"),
            "a bc1m");
  // A CRLF becomes one space, and the space at the end is not trimmed.
  EXPECT_EQ(clean_one_line("line one\nline\ttwo\r\n"), "line one line two ");
  // A TAB inside a styled range becomes one space, byte for byte.
  const auto spans = styled_spans_for_range("\tx", 0, 2, term::Style{}, {}, {});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].content, " x");
  const term::Line coloured = ansi_line("\x1b[31mred\x1b[0m\tplain\x1b]8;;http://x\x07",
                                        term::Style{}.add(term::mods::kBold));
  EXPECT_EQ(coloured.plain(), "red plain");
  // The colour from the escape sequence is laid over the given base style, so the bold of the base
  // remains beside the red.
  EXPECT_TRUE(coloured.spans[0].style.add_modifier & term::mods::kBold);
  EXPECT_EQ(coloured.spans[0].style.fg, term::colors::kRed);
}

// A line of program output as a terminal shows it.
TEST(LineHelpers, AsTerminalLine) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"nothing to do", "plain text", "plain text"},
      {"a TAB goes to the next stop of 8", "a\tb\tc", "a       b       c"},
      {"a TAB at a stop goes a whole stop on", "12345678\tx", "12345678        x"},
      {"a TAB counts wide characters as two columns", "中文\tx", "中文    x"},
      {"a carriage return overwrites from the start", "progress 10%\rprogress 100%", "progress 100%"},
      {"shorter text keeps the rest", "12345\rab", "ab345"},
      {"a TAB moves over what is there", "abcdefghij\r\tX", "abcdefghXj"},
      {"half a wide character overwritten leaves a blank", "中文\rx", "x 文"},
      {"a TAB counts a flag and a ZWJ family as two columns each", "🇨🇳👨‍👩‍👧\tx",
       "🇨🇳👨‍👩‍👧    x"},
      {"a flag overwritten in half leaves a blank, never half a flag", "🇨🇳ab\rx", "x ab"},
      {"a trailing carriage return changes nothing", "abc\r", "abc"},
      {"escape sequences take no column and stay", "\x1b[31m10%\x1b[0m\r\x1b[32m100%\x1b[0m",
       "\x1b[0m\x1b[32m100%\x1b[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_terminal_line(c.in), c.out) << c.name;
  // Cleaned afterwards, as the transcript does: the colours of what shows are kept.
  EXPECT_EQ(strip_control_sequences(as_terminal_line("\x1b[31m10%\x1b[0m\r\x1b[32m100%\x1b[0m"), false), "100%");
}

TEST(LineHelpers, PromptLinesKeepTheirBreaks) {
  // The bidirectional override U+202E is removed along with the escape sequence, as it could
  // change the order in which the prompt is read.
  EXPECT_EQ(clean_prompt_lines("Which one?\n1. left\r\n2. right\x1b[2J\u202e"), "Which one?\n1. left\n2. right");
  EXPECT_EQ(clean_prompt_text("Which one?\n1. left"), "Which one? 1. left");
}

TEST(LineHelpers, FitLinesToWidth) {
  term::Line wide;
  wide.style = term::Style{}.set_bg(term::Color::rgb(1, 2, 3));
  wide.spans.emplace_back("⏺ ", term::Style{}.add(term::mods::kBold));
  wide.spans.emplace_back("abcdefgh中", term::Style{}.set_fg(term::colors::kGreen));
  // The bullet and its space take 2 of the 6 columns, which leaves 4 for each continuation row:
  // "abcd", "efgh", then "中".
  const auto rows = fit_lines_to_width({wide, term::Line("fits")}, 6);
  // The word wider than the row starts a row of its own and is split; the continuation rows go
  // under the text after the bullet.
  EXPECT_EQ(tui::testing::line_texts(rows), (std::vector<std::string>{"⏺", "  abcd", "  efgh", "  中", "fits"}));
  // The style of the line itself, here its background, carries over to continuation rows. The
  // indent is a separate unstyled span before the text, which is why the text's colour is found in
  // spans[1].
  EXPECT_EQ(rows[1].style, wide.style);
  EXPECT_EQ(rows[1].spans[0].style, term::Style{});
  EXPECT_EQ(rows[1].spans[1].style.fg, term::colors::kGreen);
  for (const auto& r : rows) EXPECT_LE(line_display_width(r), 6u);
  // "⏺ alpha beta" takes 12 columns and " gamma" would make 18, over 14. In the second line an
  // indent of 8 under "run_bash" plus its 8 columns would make 16, so the expected rows have no
  // indent.
  const auto words = fit_lines_to_width({term::Line("⏺ alpha beta gamma"), term::Line("[guard] run_bash truncated")},
                                        14);
  EXPECT_EQ(tui::testing::line_texts(words),
            (std::vector<std::string>{"⏺ alpha beta", "  gamma", "[guard]", "run_bash", "truncated"}));
  // The line is 26 columns wide and fits in 30, so the indent passed as third argument leaves no
  // trace.
  EXPECT_EQ(tui::testing::line_texts(fit_lines_to_width({term::Line("[guard] run_bash truncated")}, 30, 8)),
            (std::vector<std::string>{"[guard] run_bash truncated"}));
  // At 24 columns there is room for the hanging indent: the second row starts under the word after
  // "[guard] ", 8 columns in.
  EXPECT_EQ(tui::testing::line_texts(fit_lines_to_width({term::Line("[guard] run_bash truncated now")}, 24)),
            (std::vector<std::string>{"[guard] run_bash", "        truncated now"}));
}

}  // namespace
}  // namespace tevra::tui
