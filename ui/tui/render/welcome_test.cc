// The welcome card: both layouts and the edge between them, the fact rows and the framed box.
#include "ui/tui/render/welcome.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/utf8.h"
#include "ui/tui/render/hyperlink.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

// Joins the contents and ignores the styles, so the expected strings below include the label
// padding.
std::string row_text(const std::vector<term::Span>& spans) {
  std::string s;
  for (const auto& sp : spans) s += sp.content;
  return s;
}

// Display name, space id and endpoint stay unset, so a test that uses this unchanged sees the key
// as the space name and the default endpoint text.
WelcomeInfo info() {
  WelcomeInfo i;
  i.space_key = "p1";
  i.further_text = "model-x";
  i.working_dir = "/srv/work";
  return i;
}

TEST(Welcome, InfoRows) {
  const term::Style label, value;
  auto rows = welcome_info_rows(info(), std::nullopt, label, value);
  std::vector<std::string> t;
  for (const auto& r : rows) t.push_back(row_text(r));
  EXPECT_EQ(t, (std::vector<std::string>{"版本信息：  v0.7.63", "Pavix 空间：p1", "工作目录：  /srv/work",
                                         "Git 分支：  —", "Daemon：    ● 默认端点"}));

  // Space name fallbacks, git counts of zero, the endpoint host and the link to the space.
  WelcomeInfo i = info();
  i.space_display_name = "  ";
  i.space_key = "[none]";
  // With git data the changes row takes index 4 and Daemon moves to 5; without it Daemon is at 4.
  rows = welcome_info_rows(i, GitInfo{"main", 0, 0}, label, value);
  EXPECT_EQ(row_text(rows[1]), "Pavix 空间：未绑定");
  EXPECT_EQ(row_text(rows[3]), "Git 分支：  main");
  EXPECT_EQ(row_text(rows[4]), "Git 改动：  +0 -0");
  i.space_display_name = "Alpha";
  i.space_id = "42";
  i.endpoint_url = "https://daemon.example:8443/api/v1";
  rows = welcome_info_rows(i, std::nullopt, label, value);
  EXPECT_EQ(row_text(rows[1]), "Pavix 空间：Alpha");
  EXPECT_EQ(row_text(rows[4]), "Daemon：    ● daemon.example:8443");
  // Span 0 of a row is the label and span 1 the value. The link travels in the value's underline
  // colour, whose marker id leads back to the interned URL.
  const auto id = link_marker_id(*rows[1][1].style.underline_color);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(hyperlink_url_by_id(*id), "https://daemon.example:8443/spaces/42");
}

TEST(Welcome, HomeFolderShownAsTilde) {
  const char* old = std::getenv("HOME");
  // HOME is copied before setenv, which may invalidate the pointer from getenv. Afterwards old
  // serves just to tell whether HOME was set. The checks are EXPECT, so a mismatch does not skip
  // the restore.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/ada", 1);
  WelcomeInfo i = info();
  const term::Style s;
  i.working_dir = "/home/ada";
  EXPECT_EQ(row_text(welcome_info_rows(i, std::nullopt, s, s)[2]), "工作目录：  ~");
  i.working_dir = "/home/ada/src";
  EXPECT_EQ(row_text(welcome_info_rows(i, std::nullopt, s, s)[2]), "工作目录：  ~/src");
  i.working_dir = "/home/adam";
  EXPECT_EQ(row_text(welcome_info_rows(i, std::nullopt, s, s)[2]), "工作目录：  /home/adam");
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(Welcome, NarrowAtEightySevenWideAtEightyEight) {
  // Index 0 is blank, 1 to 4 the logo, 6 the greeting, 8 to 12 the facts and 14 the further text.
  const auto narrow = testing::line_texts(render_welcome(info(), std::nullopt, false, 87));
  // Logo, greeting, five fact rows, the further text.
  ASSERT_EQ(narrow.size(), 1u + 4 + 1 + 1 + 1 + 5 + 1 + 1 + 1);
  EXPECT_NE(narrow[6].find("欢迎使用Ostrel Pavix"), std::string::npos);
  EXPECT_NE(narrow[8].find("版本信息："), std::string::npos);
  EXPECT_NE(narrow[14].find("model-x"), std::string::npos);

  // Two blank lines follow the greeting here, so the boxes start at 9 with the top border, have
  // content at 10 to 14 and close at 15.
  const auto wide = testing::line_texts(render_welcome(info(), std::nullopt, false, 88));
  // Logo, greeting, then two boxes of max(4, 5) rows between their borders.
  ASSERT_EQ(wide.size(), 1u + 4 + 1 + 1 + 2 + 7);
  // u = min(84, 96) - 2 = 82: boxes of 41 columns, the pair 84 wide, a margin of 2.
  EXPECT_TRUE(wide[9].starts_with("  ┌─ 最新动态 ─")) << wide[9];
  // Margin 2, box 41, gap 2 and box 41 make 86: the right margin is not written out as spaces.
  EXPECT_EQ(base::display_width(wide[9]), 86u);
  EXPECT_NE(wide[9].find("┐  ┌─ 开发信息 ─"), std::string::npos);
  EXPECT_NE(wide[10].find("[new] Ostrel Pavix v0.7.63 · 全新"), std::string::npos);
  EXPECT_NE(wide[10].find("版本信息：  v0.7.63"), std::string::npos);
  EXPECT_TRUE(wide[14].starts_with("  │  ")) << wide[14];  // the fifth row: blank on the left
  EXPECT_NE(wide[14].find("Daemon："), std::string::npos);
  EXPECT_TRUE(wide[15].starts_with("  └──")) << wide[15];
  for (std::size_t i = 9; i < wide.size(); ++i) EXPECT_EQ(base::display_width(wide[i]), 86u) << i;
}

TEST(Welcome, BoxAndHelpers) {
  const term::Style s;
  const auto box = testing::line_texts(
      render_box("Title", {{term::Span("a row far too long for the box")}}, 2, 12, s, s));
  // Width 12 leaves 8 columns inside the borders: seven of text and the ellipsis. The second
  // content row is blank because the height is 2 and one row was given.
  EXPECT_EQ(box, (std::vector<std::string>{"┌─ Title ──┐", "│ a row f… │", "│          │", "└──────────┘"}));
  EXPECT_EQ(center_text("ab", 7), "  ab   ");
  EXPECT_EQ(center_text("abcdef", 4), "abc…");
  // "abc" uses 3 of the 6 columns, so "defgh" is cut to the remaining 3, ellipsis included.
  const auto cut = truncate_spans({term::Span("abc"), term::Span("defgh")}, 6);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].content, "de…");
}

}  // namespace
}  // namespace tevra::tui
