/*
 * Draws short texts into small grids and compares symbols, colours and end positions with literal
 * expectations, then does the same for the updates between two frames. The last test checks
 * cluster splitting, widths and control detection without a buffer.
 */
#include "ui/term/buffer.h"

#include <gtest/gtest.h>

namespace tevra::term {
namespace {

// x starts at 0 while at takes absolute positions, so this suits buffers whose area begins at
// column 0. A wide character appears as its symbol plus the blank of its covered cell.
std::string row(const Buffer& b, std::uint16_t y) {
  std::string s;
  for (std::uint16_t x = 0; x < b.area().width; ++x) s += b.at(x, y).symbol;
  return s;
}

TEST(Buffer, SetStringSkipsControlGraphemesAndCoversWideCells) {
  Buffer b(Rect{0, 0, 10, 1});
  // The literal is split after the BEL because a hex escape swallows each hex digit that follows,
  // and "e" is one.
  const Position end = b.set_string(0, 0,
                                    "a\x1b[31mb\r\n中\x07"
                                    "e\xcc\x81",
                                    Style{}.set_fg(colors::kRed));
  // ESC and the CR LF grapheme are skipped; "[31m" is plain text once its ESC is gone.
  EXPECT_EQ(row(b, 0), "a[31mb中 e\xcc\x81 ");
  // The columns add up as 1 for "a", 4 for "[31m", 1 for "b", 2 for "中" and 1 for the accented
  // "e", which makes 9.
  EXPECT_EQ(end.x, 9);
  EXPECT_EQ(b.at(0, 0).fg, colors::kRed);
  Buffer narrow(Rect{0, 0, 3, 1});
  narrow.set_string(0, 0, "ab中", {});
  EXPECT_EQ(row(narrow, 0), "ab ");  // a wide character that does not fit is left out
}

TEST(Buffer, SetLinePatchesLineStyleWithSpans) {
  Buffer b(Rect{0, 0, 8, 1});
  Line line(std::vector<Span>{Span("ab", Style{}.set_fg(colors::kRed)), Span("cd")}, Style{}.set_bg(colors::kBlue));
  // "ab" uses two of the three columns, leaving one for "c"; "d" is dropped and the end is 1 + 3.
  EXPECT_EQ(b.set_line(1, 0, line, 3).x, 4);
  EXPECT_EQ(row(b, 0), " abc    ");
  EXPECT_EQ(b.at(1, 0).fg, colors::kRed);
  EXPECT_EQ(b.at(1, 0).bg, colors::kBlue);
  // Neither the line nor the second span sets a foreground, so the cell keeps its default.
  EXPECT_EQ(b.at(3, 0).fg, Color::reset());
  EXPECT_EQ(b.at(3, 0).bg, colors::kBlue);
}

TEST(Buffer, SetLinesStaysInsideTheArea) {
  Buffer b(Rect{0, 0, 6, 4});
  const std::vector<Line> lines{Line("abcdef"), Line("gh"), Line("ij"), Line("kl")};
  b.set_lines(Rect{1, 1, 3, 2}, lines);
  EXPECT_EQ(row(b, 0), "      ");
  EXPECT_EQ(row(b, 1), " abc  ");  // cut at the area's width
  EXPECT_EQ(row(b, 2), " gh   ");
  EXPECT_EQ(row(b, 3), "      ");  // the lines past its height are left out
  b.set_lines(Rect{0, 0, 6, 4}, {});
  EXPECT_EQ(row(b, 0), "      ");
}

TEST(Buffer, DiffWritesChangesAndInvalidatesWideCells) {
  Rect area{0, 0, 6, 2};
  Buffer prev(area), next(area);
  prev.set_string(0, 0, "中ab", {});
  next.set_string(0, 0, "xyab", {});
  next.set_string(0, 1, "z", {});
  auto d = prev.diff(next);
  std::vector<std::string> got;
  for (const auto& u : d) got.push_back(std::to_string(u.x) + "," + std::to_string(u.y) + "=" + u.cell->symbol);
  // "a" and "b" are equal in both frames and do not appear.
  EXPECT_EQ(got, (std::vector<std::string>{"0,0=x", "1,0=y", "0,1=z"}));
  // The other way: the covered cell is not written.
  auto back = next.diff(prev);
  got.clear();
  for (const auto& u : back) got.push_back(std::to_string(u.x) + "," + std::to_string(u.y) + "=" + u.cell->symbol);
  // Column 1 changes from "y" to a blank but lies under the wide character; the blank in row 1
  // replaces "z" and has to be written.
  EXPECT_EQ(got, (std::vector<std::string>{"0,0=中", "0,1= "}));
  EXPECT_TRUE(next.diff(next).empty());
}

TEST(Buffer, AClusterOfSeveralCharactersTakesItsCellsAsOne) {
  struct Case {
    const char* text;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"🇨🇳a", {"🇨🇳", " ", "a", " ", " ", " "}},
      {"👍🏽👨‍👩‍👧", {"👍🏽", " ", "👨‍👩‍👧", " ", " ", " "}},
      {"❤️⌚︎e\u0301", {"❤️", " ", "⌚︎", "e\u0301", " ", " "}},
      // A cluster that does not fit the last columns is left out whole.
      {"abcde🇨🇳", {"a", "b", "c", "d", "e", " "}},
  };
  // Each text gets a fresh six-column row, and the trace names the text that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Buffer b(Rect{0, 0, 6, 1});
    b.set_string(0, 0, c.text, Style{});
    std::vector<std::string> got;
    for (std::uint16_t x = 0; x < 6; ++x) got.push_back(b.at(x, 0).symbol);
    EXPECT_EQ(got, c.cells);
  }
}

TEST(Graphemes, ClustersAndWidths) {
  auto g = graphemes("e\xcc\x81中👍🏽a");
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(grapheme_width(g[0]), 1);
  EXPECT_EQ(grapheme_width(g[1]), 2);
  EXPECT_EQ(grapheme_width(g[2]), 2);
  EXPECT_TRUE(grapheme_has_control("\r\n"));
  // These two bytes are the UTF-8 form of U+009B, a C1 control.
  EXPECT_TRUE(grapheme_has_control("\xc2\x9b"));
  EXPECT_FALSE(grapheme_has_control("中"));
}

}  // namespace
}  // namespace tevra::term
