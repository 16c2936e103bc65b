// The folder-trust box as drawn: a golden of the whole box with its styles, the list that
// scrolls and says how much it hides, the question and answers kept on a short screen, and a
// repository's hostile texts kept off the terminal.
#include "ui/tui/modals/trust_box.h"

#include <gtest/gtest.h>

#include "ui/tui/render/palette.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

app::TrustBox sample_box() {
  app::TrustBox box;
  box.question.folder = "/work/cloned-repo";
  box.question.additions.hooks = {{"SessionStart", "./scripts/setup.sh --quiet"}, {"PreToolUse", "http:https://hooks.test/pre"}};
  box.question.additions.servers = {{"helper", "sh -c 'node server.js'"}};
  box.question.additions.allow_rules = {"Bash(*)"};
  box.question.additions.directories = {"/"};
  return box;
}

term::Buffer draw(const app::TrustBox& box, std::uint16_t w, std::uint16_t h, TrustBoxView* view = nullptr) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  const TrustBoxView v = render_trust_box(buf.area(), buf, box, false);
  if (view) *view = v;
  return buf;
}

std::string described_rows(const term::Buffer& buf) {
  std::string out;
  const term::Rect a = buf.area();
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    std::vector<term::Cell> row;
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      row.push_back(buf.at(x, y));
      if (term::grapheme_width(buf.at(x, y).symbol) == 2) ++x;  // the cell it covers
    }
    out += testing::describe_line(testing::row_as_line(row));
  }
  return out;
}

TEST(TrustBox, Golden) {
  app::TrustBox box = sample_box();
  box.cursor = 1;
  testing::expect_golden("trust_box", described_rows(draw(box, 72, 24)));
}

TEST(TrustBox, AListTallerThanTheScreenScrollsAndSaysWhatItHides) {
  app::TrustBox box = sample_box();
  for (int i = 0; i < 30; ++i) box.question.additions.allow_rules.push_back("Bash(tool" + std::to_string(i) + " *)");
  TrustBoxView view;
  auto rows = testing::buffer_rows(draw(box, 72, 20, &view));
  auto has = [&](std::string_view s) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("是否信任此文件夹？"));
  EXPECT_TRUE(has("1. 信任此文件夹"));
  EXPECT_TRUE(has("2. 不信任"));
  EXPECT_TRUE(has("滚动 PgUp/PgDn")) << "the hint tells how to see the rest";
  EXPECT_TRUE(has("钩子"));
  EXPECT_FALSE(has("tool29"));
  // 16 rows inside: 4 above the list, 4 below, so 7 list lines and the marker.
  EXPECT_EQ(view.page, 7u);
  EXPECT_EQ(view.max_scroll, 39u - 7u);
  EXPECT_TRUE(has("… 32 行未显示（PgUp/PgDn 滚动）…")) << testing::buffer_rows(draw(box, 72, 20))[12];
  box.scroll = view.max_scroll;
  rows = testing::buffer_rows(draw(box, 72, 20));
  EXPECT_TRUE(has("tool29"));
  EXPECT_FALSE(has("钩子"));
  EXPECT_TRUE(has("1. 信任此文件夹"));
}

TEST(TrustBox, AShortScreenKeepsTheQuestionAndTheAnswers) {
  for (std::uint16_t h : {6, 7, 9}) {
    auto rows = testing::buffer_rows(draw(sample_box(), 60, h));
    SCOPED_TRACE(h);
    const std::string all = [&] {
      std::string s;
      for (const auto& r : rows) s += r + "\n";
      return s;
    }();
    EXPECT_NE(all.find("2. 不信任"), std::string::npos) << all;
    EXPECT_NE(all.find("1. 信任此文件夹"), std::string::npos) << all;
  }
}

TEST(TrustBox, HostileTextsAreCleanedAndCut) {
  app::TrustBox box;
  box.question.folder = "/w";
  box.question.additions.hooks = {{"Stop", "echo \x1b]0;title\x07 \u202Eevil" + std::string(200, 'x')}};
  auto lines = trust_box_lines(box, 40, 30, false);
  for (const auto& l : lines) {
    const std::string text = l.plain();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
    EXPECT_LE(base::display_width(text), 40u) << text;
  }
}

}  // namespace
}  // namespace tevra::tui
