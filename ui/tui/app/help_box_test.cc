// The help panel as drawn and scrolled: thirty commands in ten body rows, the overview's
// shortcut columns and markers, and the keys that bound the scroll by the rows drawn.
#include "ui/tui/app/help_box.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/test_golden.h"
#include "ui/tui/render/help_text.h"

namespace tevra::tui {
namespace {

std::vector<std::string> draw_help_panel(app::TuiApp& a, std::uint16_t w, std::uint16_t h) {
  term::Buffer buf(term::Rect{0, 0, w, h});
  render_help_panel(buf.area(), buf, a);
  return testing::buffer_rows(buf);
}

TEST(HelpPanel, ThirtyCommandsInTenRows) {
  app::testing::AppHarness h;
  app::HelpPanel panel;
  for (int i = 1; i <= 30; ++i) panel.builtins.emplace_back("cmd" + std::to_string(i), "line one\nline two");
  panel.tab = 1;
  panel.selection = 7;
  h.app.help_panel = panel;
  // 15 rows: tab row, empty row, 12 content rows (2 heading + 10 body), hint.
  const auto rows = draw_help_panel(h.app, 60, 15);
  EXPECT_TRUE(rows[0].starts_with("Help  General    Commands")) << rows[0];
  EXPECT_EQ(rows[2], "  浏览命令");
  EXPECT_EQ(rows[4], "↑   /cmd4");
  EXPECT_EQ(rows[5], "      line one line two");
  EXPECT_EQ(rows[12], "▶   /cmd8");
  EXPECT_EQ(rows[13], "↓     line one line two");
  EXPECT_TRUE(rows[14].ends_with("[8/30]")) << rows[14];
  EXPECT_EQ(h.app.help_panel->body_rows, 10);
}

// A hint row wider than the panel ends in "…": cut bare, "[1-17/25]" could read "[1-17/2".
TEST(HelpPanel, ACutHintRowEndsInAnEllipsis) {
  for (const std::uint8_t tab : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(tab));
    app::testing::AppHarness h;
    app::HelpPanel panel;
    for (int i = 1; i <= 30; ++i) panel.builtins.emplace_back("cmd" + std::to_string(i), "about it");
    panel.tab = tab;
    h.app.help_panel = panel;
    for (std::uint16_t width = 20; width <= 70; ++width) {
      SCOPED_TRACE(width);
      const auto rows = draw_help_panel(h.app, width, 15);
      std::string hint = rows.back();
      while (!hint.empty() && hint.back() == ' ') hint.pop_back();
      EXPECT_TRUE(hint.ends_with("]") || hint.ends_with("…") || hint.ends_with("switch panel")) << hint;
    }
  }
}

// A long description fills its row to the panel's edge, ending in "…" in the last column.
TEST(HelpPanel, ALongDescriptionUsesTheWholeRow) {
  app::testing::AppHarness h;
  app::HelpPanel panel;
  panel.builtins.emplace_back("long", std::string(100, 'x'));
  panel.tab = 1;
  h.app.help_panel = panel;
  const auto rows = draw_help_panel(h.app, 40, 15);
  EXPECT_EQ(rows[5], "      " + std::string(33, 'x') + "…")
      << "description cut to the 34 columns after its 6-column indent";
}

// At 44 columns (and narrower) nothing on the custom commands tab is cut silently: a name wider
// than the panel ends in "…", and the text of an empty list goes on to further rows whole.
TEST(HelpPanel, TheCustomCommandsTabCutsNothingSilently) {
  for (const std::uint16_t width : {std::uint16_t{44}, std::uint16_t{30}}) {
    SCOPED_TRACE(width);
    app::testing::AppHarness h;
    app::HelpPanel panel;
    panel.tab = 2;
    h.app.help_panel = panel;
    auto rows = draw_help_panel(h.app, width, 24);
    std::string all;
    for (const std::string& r : rows) all += r;
    for (const char* word : {"SKILL.md", "<cwd>/.pavix/skills/<name>/", "install_skill`."}) {
      std::string squeezed;
      for (char c : all)
        if (c != ' ') squeezed += c;
      EXPECT_NE(squeezed.find(word), std::string::npos) << word << "\n" << all;
    }
    panel.customs.emplace_back("deploy-to-the-staging-cluster-and-verify", "Deploys and checks the staging cluster");
    h.app.help_panel = panel;
    rows = draw_help_panel(h.app, width, 24);
    for (const auto& [row, whole] :
         {std::pair<std::size_t, std::string>{4, "/deploy-to-the-staging-cluster-and-verify"},
          {5, "Deploys and checks the staging cluster"}}) {
      EXPECT_TRUE(rows[row].find(whole) != std::string::npos || rows[row].ends_with("…"))
          << "row " << row << " is cut without \"…\": " << rows[row];
    }
    EXPECT_NE(rows[4].find("/deploy"), std::string::npos) << rows[4];
  }
}

// The shortcut table keeps three columns while each has 24 columns of room (every cell but the
// side question's fits), then two, then one; a cell longer than its room ends in "…" and never
// runs into the next.
TEST(HelpPanel, OverviewShortcutCellsFitTheirColumns) {
  struct Case {
    std::size_t width;
    std::size_t columns;
  };
  for (const Case c : {Case{98, 3}, Case{76, 3}, Case{75, 2}, Case{50, 2}, Case{49, 1}, Case{20, 1}}) {
    SCOPED_TRACE(c.width);
    const auto lines = help_general_lines(c.width);
    std::string all;
    for (const auto& l : lines) {
      EXPECT_LE(line_display_width(l), c.width) << l.plain();
      all += l.plain() + "\n";
    }
    const std::size_t rows = c.columns == 3 ? 4 : (11 + c.columns - 1) / c.columns;
    std::size_t top = 0;
    while (top < lines.size() && lines[top].plain() != "Shortcuts") ++top;
    top += 2;
    ASSERT_LT(top + rows, lines.size()) << all;
    EXPECT_FALSE(lines[top + rows - 1].plain().empty()) << all;
    EXPECT_TRUE(lines[top + rows].plain().empty()) << "the table has " << rows << " rows:\n" << all;
    const std::string first_row = lines[top].plain();
    const std::size_t room = c.columns == 1 ? c.width : (c.width - 2 * (c.columns - 1)) / c.columns;
    if (c.columns > 1) {
      const std::string second = c.columns == 3 ? "Enter submit" : "Esc cancel turn";
      EXPECT_EQ(first_row.find(second), room + 2) << first_row;
    }
    if (room < 39) {
      EXPECT_NE(all.find("/btw side question"), std::string::npos) << all;
      EXPECT_NE(all.find("…"), std::string::npos) << "the /btw cell is cut, not spilled: " << all;
    } else {
      EXPECT_NE(all.find("/btw side question without interrupting"), std::string::npos) << all;
    }
    EXPECT_NE(all.find("Shift+Tab plan mode"), std::string::npos) << all;
  }
}

TEST(HelpPanel, OverviewColumnsAndScrollBoundByTheDrawnRows) {
  const auto lines = help_general_lines(98);
  ASSERT_GE(lines.size(), 9u);
  app::testing::AppHarness h;
  app::testing::FakeActions a{h};
  h.app.help_panel = app::HelpPanel{};
  auto rows = draw_help_panel(h.app, 100, 10);  // 7 body rows for 12 lines
  EXPECT_NE(rows[8].find("↓ "), std::string::npos) << rows[8];
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kEnd));
  EXPECT_EQ(h.app.help_panel->scroll, lines.size() - 7);
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kUp));
  EXPECT_EQ(h.app.help_panel->scroll, lines.size() - 8) << "Up works right after End";
  rows = draw_help_panel(h.app, 100, 10);
  EXPECT_TRUE(rows[9].ends_with("/" + std::to_string(lines.size()) + "]")) << rows[9];
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kRight));
  EXPECT_EQ(h.app.help_panel->tab, 1);
  EXPECT_EQ(h.app.help_panel->scroll, 0u);
  handle_key_event(h.app, a, term::KeyEvent::character(U'q'));
  EXPECT_FALSE(h.app.help_panel.has_value());
}

}  // namespace
}  // namespace tevra::tui
