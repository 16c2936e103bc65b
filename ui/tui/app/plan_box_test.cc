// The plan decision as drawn: the question, the highlighted answer as a full-width bar, the hint.
#include "ui/tui/app/plan_box.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/palette/palette.h"

namespace tevra::tui {
namespace {

using app::testing::AppHarness;

// A buffer to draw into without a terminal, read back as text so the test can search for what was
// drawn.
struct PlanScreen {
  term::Buffer buf;
  std::optional<term::Position> cursor;
  explicit PlanScreen(std::uint16_t w, std::uint16_t h) : buf(term::Rect{0, 0, w, h}) {}
  // Joins the cell symbols of one row and drops the trailing spaces, so the result does not depend
  // on how far the row was padded.
  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < buf.area().width; ++x) {
      const term::Cell& c = buf.at(x, y);
      out += c.symbol;
      // A wide character takes two columns; stepping over the second keeps neighbouring Chinese
      // characters adjacent in the string that is searched.
      if (term::grapheme_width(c.symbol) == 2) ++x;  // the cell it covers
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::uint16_t y = 0; y < buf.area().height; ++y) out.push_back(row(y));
    return out;
  }
  int find_row(std::string_view needle) const {
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
      if (row(y).find(needle) != std::string::npos) return y;
    return -1;
  }
};

TEST(PlanBox, PlanDecision) {
  AppHarness h;
  h.app.pending_decision = app::PendingDecision::kPlan;
  h.app.plan_box_shown = true;
  // The choice counts from 0, so 1 highlights the row labelled "2.".
  h.app.plan_choice = 1;
  PlanScreen s(40, 8);
  render_plan_decision_block(term::Rect{0, 0, 40, 8}, s.buf, h.app);
  EXPECT_GE(s.find_row("计划已就绪，是否按计划执行？"), 0);
  const int y = s.find_row("2. 拒绝并反馈");
  ASSERT_GE(y, 0);
  // The answer's text ends long before column 37, so the colour there proves that the bar is
  // padded towards the right edge.
  EXPECT_EQ(s.buf.at(37, static_cast<std::uint16_t>(y)).bg, palette::kAccentIndigo) << "a full-width bar";
  EXPECT_GE(s.find_row("移动 ↑/↓   确认 Enter"), 0);
}

}  // namespace
}  // namespace tevra::tui
