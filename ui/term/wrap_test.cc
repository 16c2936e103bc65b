// The one text layout: rows at word boundaries, words split only when wider than the row, widths
// by grapheme cluster; cases, then random text (ASCII words, CJK, emoji sequences, combining
// marks) at random widths with the layout's promises checked on every row.
#include "ui/term/wrap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ui/term/buffer.h"

namespace tevra::term {
namespace {

// Turns the byte ranges into text of their own, so the table can list plain strings and a failure
// prints the rows rather than offsets.
std::vector<std::string> rows_of(std::string_view text, std::size_t width, std::size_t rest) {
  std::vector<std::string> out;
  for (const TextRange& r : wrap_text(text, width, rest)) out.emplace_back(text.substr(r.start, r.end - r.start));
  return out;
}

// Fixed inputs whose rows can be worked out by hand. Each case gives the first row's limit and the
// later rows' limit apart, because the layout treats them apart.
TEST(WrapText, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width, rest;
    std::vector<std::string> rows;
  };
  // Two cases worked through: "- one two" takes 9 of 10 columns and " three" would make 15, so the
  // row ends; the later limit of 8 then parts "three" from "four", though the pair's 10 columns
  // would have fitted the first limit. In "中文，中文。" at 4, two characters fill the row, but the
  // comma may not start the next one, so "文" moves down with it.
  const Case cases[] = {
      {"fits", "hello world", 20, 20, {"hello world"}},
      {"breaks between words", "w045 w046 w047", 9, 9, {"w045 w046", "w047"}},
      {"the space at a break belongs to no row", "aaa bbb", 3, 3, {"aaa", "bbb"}},
      {"runs of spaces at a break", "aa    bb", 3, 3, {"aa", "bb"}},
      {"a word wider than the row is split", "abcdefgh ij", 3, 3, {"abc", "def", "gh", "ij"}},
      {"a long word starts on a row of its own", "ab abcdefgh", 5, 5, {"ab", "abcde", "fgh"}},
      {"width 0 counts as 1", "abc", 0, 0, {"a", "b", "c"}},
      {"line breaks", "a\n\nb\n", 10, 10, {"a", "", "b"}},
      {"empty text", "", 10, 10, {""}},
      {"a lone line break", "\n", 10, 10, {""}},
      {"indentation stays on the first row", "    code here", 10, 10, {"    code", "here"}},
      {"indentation the first word does not fit after goes", "      abcdef", 8, 8, {"abcdef"}},
      {"trailing spaces that fit stay", "ab  ", 10, 10, {"ab  "}},
      {"a hanging indent narrows later rows", "- one two three four", 10, 8, {"- one two", "three", "four"}},
      {"CJK breaks between characters", "中文中文中文", 5, 5, {"中文", "中文", "中文"}},
      {"CJK beside ASCII", "用pavix工具", 8, 8, {"用pavix", "工具"}},
      {"no row starts with closing punctuation", "中文，中文。", 4, 4, {"中", "文，", "中", "文。"}},
      {"a wide character wider than the row stands alone", "中a", 1, 1, {"中", "a"}},
      {"an emoji sequence is one cluster", "👨‍👩‍👧x 👍🏽y", 3, 3, {"👨‍👩‍👧x", "👍🏽y"}},
      {"a flag is two columns and never split", "🇨🇳🇨🇳🇨🇳", 5, 5, {"🇨🇳🇨🇳", "🇨🇳"}},
      {"VS16 makes an emoji two columns", "❤️❤️❤️", 5, 5, {"❤️❤️", "❤️"}},
      {"VS15 makes an emoji one column", "⌚︎⌚︎⌚︎", 2, 2, {"⌚︎⌚︎", "⌚︎"}},
      {"combining marks stay with their letter", "e\u0301e\u0301e\u0301 x", 2, 2, {"e\u0301e\u0301", "e\u0301", "x"}},
      {"an escape sequence takes no width and is not split",
       "\x1b[31mred\x1b[0m text",
       4,
       4,
       {"\x1b[31mred\x1b[0m", "text"}},
      {"a carriage return takes no width", "a\r\nb", 10, 10, {"a\r", "b"}},
      {"a tab is a space of one column", "ab\tcd", 2, 2, {"ab", "cd"}},
  };
  // The trace names the case in a failure, and the expectation is not fatal, so the cases after a
  // failing one still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(c.text, c.width, c.rest), c.rows);
  }
}

// Wrapping is only right if it counts the columns the buffer will draw, so the totals are given by
// hand first and then held against the buffer's own function.
TEST(WrapText, WidthsAreTheBuffersGraphemeColumns) {
  EXPECT_EQ(text_width("abc"), 3u);
  EXPECT_EQ(text_width("中文"), 4u);
  EXPECT_EQ(text_width("👨‍👩‍👧"), 2u) << "a ZWJ sequence is drawn in one cell pair";
  EXPECT_EQ(text_width("e\u0301"), 1u);
  EXPECT_EQ(text_width("\x1b[1mb\x1b[0m"), 1u);
  EXPECT_EQ(text_width("🇩🇪❤️⌚︎"), 5u) << "a flag and VS16 two columns each, VS15 one";
  // Each string here is a single cluster, which is what lets the width of a text be compared with
  // the width of one grapheme.
  for (std::string_view g : {"a", "中", "👍🏽", "🇩🇪", "e\u0301"})
    EXPECT_EQ(text_width(g), static_cast<std::size_t>(grapheme_width(g))) << g;
}

// The indent is counted in columns, not bytes or characters, and includes the space after the
// marker.
TEST(WrapText, HangingIndentFollowsTheLinesMarker) {
  struct Case {
    const char* text;
    std::size_t indent;
  };
  // "  ⏺ tool" gives 2 leading spaces + 1 for the symbol + 1 space = 4; "📄 export" gives 3 because
  // the emoji takes two columns; "[guard]" is 7 columns and its space makes 8. "/resume:" is not a
  // marker, so its line gets 0.
  const Case cases[] = {
      {"⏺ an answer", 2},    {"  ⏺ tool", 4},      {"- root: /x", 2},      {"12. twelfth", 4},
      {"[guard] run_bash", 8}, {"📄 export", 3},        {"plain text here", 0}, {"   indented", 3},
      {"/resume: other", 0},   {"已中断 · 接下来", 0}, {"❯ prompt", 2},        {"nospace", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(hanging_indent(Line(c.text)), c.indent) << c.text;
}

// At width 10 with an indent of 2, later rows have 8 columns for text. "⏺ alpha" takes 7 and "
// beta" would make 12, so it breaks; "beta gamma" is 10 columns, too wide for 8, so "gamma" gets a
// third row.
TEST(WrapLine, KeepsStylesAndIndentsLaterRows) {
  const Style red = Style{}.set_fg(colors::kRed);
  Line line(std::vector<Span>{Span("⏺ "), Span("alpha beta", red), Span(" gamma")}, Style{}.set_bg(colors::kBlue));
  const std::vector<Line> rows = wrap_line(line, 10, 2);
  // Fatal on purpose: the lines below index three rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].plain(), "⏺ alpha");
  EXPECT_EQ(rows[1].plain(), "  beta");
  EXPECT_EQ(rows[2].plain(), "  gamma");
  // The last span is looked at because the indent stands at the front of the row, while the styled
  // text comes at its end.
  EXPECT_EQ(rows[1].spans.back().style, red);
  EXPECT_EQ(rows[2].style.bg, colors::kBlue) << "the line's own style stays on every row";
  EXPECT_EQ(wrap_line(Line("short"), 10, 2), std::vector<Line>{Line("short")});
  // An indent of 8 would leave 2 of the 10 columns. With it dropped, "aaaa bbbb" has the full
  // width and its 9 columns stay on one row.
  EXPECT_EQ(wrap_line(Line("[guard] aaaa bbbb"), 10, 8)[1].plain(), "aaaa bbbb")
      << "an indent leaving less than half the row is dropped";
}

// Random text in pieces of four kinds, at random widths: every row fits its width (a lone
// cluster wider than the row excepted), no row ends inside a cluster, every visible cluster is
// kept in order, and a run of narrow characters is split only when it is wider than the row.
TEST(WrapText, RandomTextKeepsTheLayoutsPromises) {
  // The fixed seed gives the same texts on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 rng(20240611);
  const std::vector<std::string> cjk = {"中", "文", "字", "段", "落", "测", "试"};
  const std::vector<std::string> emoji = {"👍", "👨‍👩‍👧", "🇩🇪", "👍🏽", "✨"};
  // Gives 0 to n - 1. `n` must be at least 1, as n - 1 would wrap around at 0.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const std::size_t pieces = 1 + pick(40);
    for (std::size_t p = 0; p < pieces; ++p) {
      switch (pick(6)) {
        case 0:
        case 1: {
          // Pieces 3, 10, 17 and so on may run to 40 letters, more than the widest row of 30, so
          // that words which have to be split do turn up; the others stop at 9.
          const std::size_t len = 1 + pick(p % 7 == 3 ? 40 : 9);
          for (std::size_t k = 0; k < len; ++k) text += static_cast<char>('a' + pick(26));
          break;
        }
        case 2:
          for (std::size_t k = 0, len = 1 + pick(6); k < len; ++k) text += cjk[pick(cjk.size())];
          break;
        case 3: text += emoji[pick(emoji.size())]; break;
        case 4: text += "e\u0301"; break;
        default: text += pick(9) == 0 ? "\n" : std::string(1 + pick(2), ' '); break;
      }
      // About a third of the pieces get no space after them, which puts letters, wide characters
      // and emoji side by side in one run.
      if (pick(3) != 0) text += ' ';
    }
    const std::size_t width = 1 + pick(30);
    // In about a quarter of the rounds the later rows get a limit of their own, from 1 up to
    // `width` and so never above it.
    const std::size_t rest = pick(4) == 0 ? 1 + pick(width) : width;
    SCOPED_TRACE(::testing::Message() << "width " << width << " rest " << rest << " text \"" << text << "\"");
    const std::vector<TextRange> rows = wrap_text(text, width, rest);
    // Lines of the text and the rows of each.
    std::size_t line_start = 0, r = 0;
    // Walks the lines and the rows in step: `r` carries on from line to line, so a row that
    // belongs to no line stops it and shows up in the checks below.
    for (;;) {
      const std::size_t nl = text.find('\n', line_start);
      const std::size_t line_end = nl == std::string::npos ? text.size() : nl;
      const std::string_view line = std::string_view(text).substr(line_start, line_end - line_start);
      // The byte offsets where a row may start or end. The line's end has to be put in by hand,
      // since the loop below adds only the starts of clusters.
      std::set<std::size_t> cuts{line_start, line_end};
      std::size_t at = line_start;
      std::string visible;
      std::vector<std::pair<std::size_t, std::size_t>> clusters;  // start, width
      for (std::string_view g : graphemes(line)) {
        cuts.insert(at);
        const int gw = grapheme_width(g);
        // Spaces are left out because those at a break belong to no row, and clusters without
        // width because they are not visible; `kept` is built by the same rule.
        if (gw > 0 && g != " ") visible += g;
        clusters.emplace_back(at, static_cast<std::size_t>(gw));
        at += g.size();
      }
      std::string kept;
      std::vector<TextRange> line_rows;
      // Takes the rows that lie inside this line and do not overlap the one before. A row out of
      // order ends the loop and is left for a later check to fail on.
      while (r < rows.size() && rows[r].start >= line_start && rows[r].end <= line_end &&
             (line_rows.empty() || rows[r].start >= line_rows.back().end)) {
        line_rows.push_back(rows[r++]);
        // An empty line has one row. A second empty row at the same offset would pass the
        // conditions above, so it is left behind to fail the next line's check or the final count.
        if (line_end == line_start) break;
      }
      ASSERT_FALSE(line_rows.empty()) << "every line has a row";
      for (std::size_t k = 0; k < line_rows.size(); ++k) {
        const TextRange& row = line_rows[k];
        const std::string_view t = std::string_view(text).substr(row.start, row.end - row.start);
        EXPECT_TRUE(cuts.count(row.start) && cuts.count(row.end)) << "row " << k << " cuts a cluster";
        const std::size_t limit = k == 0 ? width : rest;
        const std::size_t w = text_width(t);
        // The one excuse for a row over its limit is a single cluster that cannot be cut, such as
        // a two-column emoji at width 1.
        if (w > limit) {
          EXPECT_EQ(graphemes(t).size(), 1u) << "row " << k << " \"" << t << "\" wider than " << limit;
        }
        for (std::string_view g : graphemes(t))
          if (grapheme_width(g) > 0 && g != " ") kept += g;
        // A row that ends where the next begins, inside a run of narrow characters, split a word:
        // allowed only when that word is wider than a row.
        if (k + 1 < line_rows.size() && row.end == line_rows[k + 1].start) {
          // The cluster count stands for "not found", and the range test below then skips the
          // check.
          std::size_t at_cut = clusters.size();
          for (std::size_t c = 0; c < clusters.size(); ++c)
            if (clusters[c].first == row.end) at_cut = c;
          // One column and not a space, so a letter with a combining mark counts as part of a word
          // too.
          const auto narrow = [&](std::size_t c) { return clusters[c].second == 1 && text[clusters[c].first] != ' '; };
          if (at_cut > 0 && at_cut < clusters.size() && narrow(at_cut) && narrow(at_cut - 1)) {
            // Widens from the cut to both ends of the run. Its clusters are one column each, so hi
            // - lo + 1 is the word's width as well as its length.
            std::size_t lo = at_cut - 1, hi = at_cut;
            while (lo > 0 && narrow(lo - 1)) --lo;
            while (hi + 1 < clusters.size() && narrow(hi + 1)) ++hi;
            // The smaller limit is used because the word may have begun on a later row: with
            // limits 10 and 4, a word of 7 columns that moves down to a row of 4 has to be split,
            // though it would fit in 10.
            EXPECT_GT(hi - lo + 1, std::min(width, rest)) << "a word of " << hi - lo + 1 << " columns was split";
          }
        }
      }
      EXPECT_EQ(kept, visible) << "the line's visible text, in order";
      if (nl == std::string::npos) break;
      line_start = nl + 1;
      // A text that ends in a line break has no empty row after it, so there is no last line to
      // look for.
      if (line_start == text.size()) break;
    }
    // Rows left over here are ones that no line claimed.
    EXPECT_EQ(r, rows.size()) << "no row outside the text's lines";
  }
}

}  // namespace
}  // namespace tevra::term
