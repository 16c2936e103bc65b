// The /btw answer block: the one-line status of a short pane, the titled amber box, the hint,
// the scroll that shows later lines, and an answer's escape sequences kept off the screen.
#include "ui/tui/app/btw_box.h"

#include <gtest/gtest.h>

#include "ui/term/widgets.h"
#include "ui/tui/app/app_test_support.h"
#include "ui/tui/test_golden.h"
#include "ui/tui/palette/palette.h"

namespace tevra::tui {
namespace {

std::vector<std::string> draw(app::TuiApp& a, std::uint16_t w, std::uint16_t h) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  render_btw_block(buf.area(), buf, a);
  return testing::buffer_rows(buf);
}

TEST(BtwBlock, ShortPaneBoxHintAndScroll) {
  app::testing::AppHarness h;
  std::string answer;
  for (int i = 1; i <= 12; ++i) answer += "line " + std::to_string(i) + (i == 3 ? "\x1b]52;c;aGk=\x07" : "") + "\n";
  h.app.btw_panel = app::BtwPanel{"why", answer, app::BtwPanel::Status::kStreaming, {}, 0};
  EXPECT_EQ(draw(h.app, 40, 3)[0], "/btw 回答中…");
  auto rows = draw(h.app, 40, 8);
  EXPECT_TRUE(rows[0].starts_with("┌ /btw why ─")) << rows[0];
  EXPECT_EQ(rows[1], "│line 1                                │");
  EXPECT_EQ(rows[3], "│line 3                                │") << "no sequence of the answer is drawn";
  EXPECT_NE(rows[6].find("回答中… · Esc 中止"), std::string::npos) << rows[6];
  h.app.btw_panel->status = app::BtwPanel::Status::kFinished;
  h.app.btw_panel->scroll = 6;
  rows = draw(h.app, 40, 8);
  EXPECT_TRUE(rows[1].starts_with("│line 7")) << rows[1];
  EXPECT_NE(rows[6].find("↑/↓ 滚动 · Esc 关闭"), std::string::npos);
  h.app.btw_panel->scroll = 60000;
  rows = draw(h.app, 40, 8);
  EXPECT_TRUE(rows[5].starts_with("│line 12")) << "the scroll stops at the last line\n" << rows[5];
}

}  // namespace
}  // namespace tevra::tui
