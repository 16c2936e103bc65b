/*
 * Checks the layout splitter and the widgets by drawing into small buffers and comparing the
 * result as text. The rows helper turns a buffer into one string per row, so the expected values
 * read like the screen, blanks included. Styles do not show in those strings; the Clear test looks
 * at a cell's background directly.
 */
#include "ui/term/widgets.h"

#include <gtest/gtest.h>

#include "ui/term/layout.h"

namespace tevra::term {
namespace {

// A two-column symbol fills two cells, so the second is skipped: eight columns of "中文中文" come back
// as four characters.
std::vector<std::string> rows(const Buffer& b) {
  std::vector<std::string> out;
  for (std::uint16_t y = b.area().y; y < b.area().bottom(); ++y) {
    std::string s;
    for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) {
      s += b.at(x, y).symbol;
      if (grapheme_width(b.at(x, y).symbol) == 2) ++x;  // the covered cell
    }
    out.push_back(s);
  }
  return out;
}

TEST(Layout, SplitTable) {
  struct Case {
    std::uint16_t size;
    std::vector<Constraint> constraints;
    std::vector<std::uint16_t> sizes;
  };
  // Fixed lengths are served in order, so 3 + 3 in a size of 4 gives 3, 1 and nothing for the
  // fill. A minimum grows into spare room (7 of 10) unless a fill is there to take it. Weights 1
  // and 3 share 10 as 2 and 8.
  const Case cases[] = {
      {10, {Constraint::length(3), Constraint::fill(), Constraint::length(2)}, {3, 5, 2}},
      {10, {Constraint::min(2), Constraint::length(3)}, {7, 3}},
      {10, {Constraint::fill(1), Constraint::fill(3)}, {2, 8}},
      {4, {Constraint::length(3), Constraint::length(3), Constraint::fill()}, {3, 1, 0}},
      {10, {Constraint::min(4), Constraint::fill()}, {4, 6}},
  };
  for (const Case& c : cases) {
    // The origin is away from zero to show that the parts start at the area's own corner and
    // follow each other without gaps.
    auto rects = split(Rect{2, 5, 20, c.size}, Direction::kVertical, c.constraints);
    std::vector<std::uint16_t> sizes;
    std::uint16_t y = 5;
    for (const Rect& r : rects) {
      sizes.push_back(r.height);
      EXPECT_EQ(r.y, y);
      EXPECT_EQ(r.x, 2);
      y = static_cast<std::uint16_t>(y + r.height);
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  auto cols = split(Rect{0, 0, 10, 1}, Direction::kHorizontal, {Constraint::length(4), Constraint::fill()});
  EXPECT_EQ(cols[1], (Rect{4, 0, 6, 1}));
}

TEST(Block, BordersTitleAndPadding) {
  Buffer b(Rect{0, 0, 12, 4});
  Block block;
  block.set_borders(borders::kAll)
      .set_border_type(BorderType::kRounded)
      .set_title(Line("Title"))
      .set_padding(Padding{1, 1, 0, 0});
  block.render(b.area(), b);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"╭Title─────╮", "│          │", "│          │", "╰──────────╯"}));
  // Left border and padding put x at 2; both sides together take 4 of the 12 columns, leaving 8.
  EXPECT_EQ(block.inner(b.area()), (Rect{2, 1, 8, 2}));
}

TEST(Paragraph, WrapsByWordAlignsAndScrolls) {
  Text text(std::vector<Line>{Line("say hello world"), Line("中文中文中"), Line("- a list item")});
  Buffer b(Rect{0, 0, 8, 7});
  Paragraph(text).set_wrap(true).render(b.area(), b);
  // "say hello" needs 9 columns, so it breaks at 8. The Chinese text has no spaces and breaks
  // after four wide characters. The list item's second row is indented by 2, the width of its "- "
  // marker.
  EXPECT_EQ(rows(b), (std::vector<std::string>{"say     ", "hello   ", "world   ", "中文中文", "中      ", "- a list",
                                               "  item  "}));
  EXPECT_EQ(Paragraph(text).set_wrap(true).line_count(8), 7u);
  Buffer c(Rect{0, 0, 6, 2});
  Paragraph(Text(std::vector<Line>{Line("ab"), Line("cd")}))
      .set_alignment(Alignment::kRight)
      .set_scroll(1)
      .render(c.area(), c);
  // Scrolling by one row skips "ab"; "cd" then starts at column 6 - 2 = 4.
  EXPECT_EQ(rows(c), (std::vector<std::string>{"    cd", "      "}));
  Buffer d(Rect{0, 0, 6, 1});
  Paragraph(Text(std::vector<Line>{Line("ab")})).set_alignment(Alignment::kCenter).render(d.area(), d);
  EXPECT_EQ(rows(d), (std::vector<std::string>{"  ab  "}));
  Buffer e(Rect{0, 0, 3, 1});
  Paragraph(Text(std::vector<Line>{Line("abcdef")})).set_scroll(0, 2).render(e.area(), e);
  // Two columns are dropped on the left, and the three-column buffer cuts off the "f".
  EXPECT_EQ(rows(e), (std::vector<std::string>{"cde"}));
}

TEST(Clear, ResetsTheArea) {
  Buffer b(Rect{0, 0, 4, 1});
  b.set_string(0, 0, "abcd", Style{}.set_bg(colors::kRed));
  // Only the middle two cells are covered, so "a" and "d" must survive.
  Clear{}.render(Rect{1, 0, 2, 1}, b);
  EXPECT_EQ(rows(b), (std::vector<std::string>{"a  d"}));
  EXPECT_EQ(b.at(1, 0).bg, Color::reset());
}

}  // namespace
}  // namespace tevra::term
