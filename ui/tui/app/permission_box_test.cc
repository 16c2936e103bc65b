// The permission box as drawn: lines shed by rank when the pane is short, a long command's head
// and tail around the hidden middle, Ctrl+O's whole command, the frame and its hint, and a
// background agent's request.
#include "ui/tui/app/permission_box.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/palette/palette.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

using app::testing::AppHarness;

struct PermissionScreen {
  term::Buffer buf;
  std::optional<term::Position> cursor;
  explicit PermissionScreen(std::uint16_t w, std::uint16_t h) : buf(term::Rect{0, 0, w, h}) {}
  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < buf.area().width; ++x) {
      const term::Cell& c = buf.at(x, y);
      out += c.symbol;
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

app::PermissionModal modal_with_body(std::size_t detail_lines) {
  app::PermissionModal m;
  m.request.tool_name = "write_file";
  std::string change;
  for (std::size_t i = 0; i < detail_lines; ++i) change += (i ? "\n" : "") + std::string("change ") + std::to_string(i);
  m.request.preview = protocol::preview::FileWrite{"a.txt", change, std::nullopt};
  m.options = app::permission_options(m.request);
  return m;
}

// As the box gets shorter the title and the blank lines go first, then the request (its header,
// fields and every line of what it changes: the part that scrolls) keeps its head and its tail,
// then the question goes; the answers stay to the end. Where they leave no row of the request,
// only the refusal is kept.
TEST(PermissionBlock, TheAnswersOutlastTheRequestAndTheRequestOutlastsTheRest) {
  const app::PermissionModal m = modal_with_body(4);  // title, path, 4 change rows (1 field + 3 continuations)
  const auto all = permission_block_lines(m, 40, false);
  ASSERT_EQ(all.size(), 2u + 6 + 2 + 5) << "the accept-edits answer wraps at 40 columns";
  {
    SCOPED_TRACE("three lines short: the blank lines and the title go, the request stays whole");
    const FittedPermission fitted = fit_permission_lines(all, all.size() - 3, 40, false);
    const auto texts = tui::testing::line_texts(fitted.lines);
    ASSERT_EQ(texts.size(), all.size() - 3);
    EXPECT_EQ(texts[0], "  write");
    EXPECT_EQ(fitted.shown.size(), fitted.body_rows);
    EXPECT_FALSE(fitted.deny_only);
  }
  {
    SCOPED_TRACE("then the request keeps its head and its tail around what is hidden");
    const FittedPermission fitted = fit_permission_lines(all, all.size() - 5, 40, false);
    const auto texts = tui::testing::line_texts(fitted.lines);
    ASSERT_EQ(texts.size(), all.size() - 5);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find(" hidden …") != std::string::npos; }),
              1);
    EXPECT_EQ(texts.back().substr(0, 8), "  拒绝") << ::testing::PrintToString(texts);
    EXPECT_LT(fitted.shown.size(), fitted.body_rows);
  }
  {
    SCOPED_TRACE("the answers and one row of the request: the question went");
    const FittedPermission fitted = fit_permission_lines(all, 6, 40, false);
    const auto texts = tui::testing::line_texts(fitted.lines);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "      change 3") << "the request's end";
    EXPECT_EQ(texts[1].substr(0, 8), "  同意") << texts[1];
    EXPECT_FALSE(fitted.deny_only);
  }
  {
    SCOPED_TRACE("no row of the request beside the answers: only the refusal");
    const FittedPermission fitted = fit_permission_lines(all, 5, 40, false);
    const auto texts = tui::testing::line_texts(fitted.lines);
    EXPECT_TRUE(fitted.deny_only);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().substr(0, 8), "  拒绝") << ::testing::PrintToString(texts);
    for (const auto& t : texts) EXPECT_EQ(t.find("同意"), std::string::npos) << t;
    EXPECT_FALSE(fitted.shown.empty()) << "the request gets the rows the other answers left";
  }
}

app::PermissionModal bash_modal(std::size_t command_lines, const std::string& last = "touch /tmp/outside.txt") {
  app::PermissionModal m;
  m.request.tool_name = "run_bash";
  std::string command;
  for (std::size_t i = 1; i < command_lines; ++i) command += "echo step " + std::to_string(i) + "\n";
  command += last;
  m.request.preview = protocol::preview::BashCommand{command, "/w", {}, {}};
  m.options = app::permission_options(m.request);
  return m;
}

// A command taller than its box keeps the question, the options, its head and its tail, with a
// row that says how much is hidden; Ctrl+O's view scrolls through all of it.
TEST(PermissionBlock, ALongCommandKeepsItsTailAndTheAnswerRows) {
  const app::PermissionModal m = bash_modal(37);
  const auto all = permission_block_lines(m, 60, false);
  const FittedPermission fitted = fit_permission_lines(all, 20, 60, false);
  const auto texts = tui::testing::line_texts(fitted.lines);
  ASSERT_EQ(texts.size(), 20u);
  // 16 rows of the request (header, 目录 and the command), question, 3 answers = 20: the title and
  // the blank lines went first; the tail has the odd row.
  EXPECT_EQ(texts[0], "  bash");
  EXPECT_EQ(texts[2], "    $ echo step 1");
  EXPECT_EQ(texts[6], "      echo step 5");
  EXPECT_EQ(texts[7], "    … 24 lines hidden …");
  EXPECT_EQ(texts[8], "      echo step 30");
  EXPECT_EQ(texts[15], "      touch /tmp/outside.txt") << "the command's end is never hidden";
  EXPECT_EQ(texts[16], "  是否继续？");
  EXPECT_EQ(base::trim_ws(texts[19]), "拒绝，告诉我应该做什么（Esc）");
  EXPECT_EQ(fitted.command_hidden, 24u);
  EXPECT_NE(permission_hint(m, fitted).find("完整命令 Ctrl+O"), std::string::npos);

  app::PermissionModal expanded = bash_modal(37);
  expanded.command_expanded = true;
  const FittedPermission top = fit_permission_lines(all, 20, 60, false, {true, 0});
  const auto top_texts = tui::testing::line_texts(top.lines);
  EXPECT_EQ(top_texts[2], "    $ echo step 1");
  EXPECT_EQ(top_texts[14], "      echo step 13");
  EXPECT_EQ(top_texts[15], "    … 24 lines below …");
  EXPECT_EQ(top.command_max_scroll, 24u);
  EXPECT_NE(permission_hint(expanded, top).find("滚动 PgUp/PgDn   收起 Ctrl+O"), std::string::npos);
  const auto end_texts = tui::testing::line_texts(fit_permission_lines(all, 20, 60, false, {true, 1000}).lines);
  EXPECT_EQ(end_texts[0], "    … 24 lines above …");
  EXPECT_EQ(end_texts[15], "      touch /tmp/outside.txt");
  const auto mid_texts = tui::testing::line_texts(fit_permission_lines(all, 20, 60, false, {true, 5}).lines);
  EXPECT_EQ(mid_texts[0], "    … 5 lines above …");
  EXPECT_EQ(mid_texts[1], "      echo step 4");
  EXPECT_EQ(mid_texts[15], "    … 20 lines below …");
}

// The row standing for the hidden middle counts the command's lines when whole lines are left
// out (the ends keep whole lines), and rows only when one wrapped line is cut through; on a
// narrow screen the hint keeps the Ctrl+O key.
TEST(PermissionBlock, TheHiddenMiddleIsCountedInLinesAndCtrlOStays) {
  std::string long_step;
  for (int i = 0; i < 12; ++i) long_step += "word" + std::to_string(i) + " ";
  app::PermissionModal m = bash_modal(37, "echo " + long_step);
  // Every line but the last is "echo step N": at 36 columns of room the long last one wraps.
  const auto lines = permission_block_lines(m, 36, false);
  const FittedPermission fitted = fit_permission_lines(lines, 20, 36, false);
  const auto texts = tui::testing::line_texts(fitted.lines);
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  const auto marker = std::find_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.find("hidden") != std::string::npos; });
  ASSERT_NE(marker, texts.end()) << all;
  std::size_t shown_steps = 0;
  for (const auto& t : texts) shown_steps += t.find("echo step ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(*marker, fmt::format("    … {} lines hidden …", 36 - shown_steps)) << all;
  EXPECT_NE(all.find("word11"), std::string::npos) << "the last line stays whole: " << all;

  const app::PermissionModal one = bash_modal(1, "echo " + std::string(400, 'x'));
  const auto one_texts = tui::testing::line_texts(
      fit_permission_lines(permission_block_lines(one, 40, false), 12, 40, false).lines);
  const auto rows_marker = std::find_if(one_texts.begin(), one_texts.end(),
                                        [](const std::string& t) { return t.find("hidden") != std::string::npos; });
  ASSERT_NE(rows_marker, one_texts.end());
  EXPECT_NE(rows_marker->find(" rows hidden"), std::string::npos)
      << *rows_marker << ": one line cut through is counted in rows";

  for (const std::size_t width : {30u, 40u, 50u, 120u}) {
    std::string hint;
    for (const std::string& row : hint_rows(permission_hint(m, fitted), width)) {
      EXPECT_LE(base::display_width(row), width) << row;
      hint += row + "\n";
    }
    EXPECT_NE(hint.find("完整命令 Ctrl+O"), std::string::npos) << width << ": " << hint;
    EXPECT_NE(hint.find("拒绝 Enter/Esc"), std::string::npos) << hint;
  }
}

TEST(PermissionBlock, ALongCommandLineWrapsInsteadOfLosingItsEnd) {
  const app::PermissionModal m = bash_modal(1, "echo " + std::string(70, 'a') + "; rm -rf ~/keep");
  const auto texts = tui::testing::line_texts(
      fit_permission_lines(permission_block_lines(m, 40, false), 30, 40, false).lines);
  std::string joined;
  for (const auto& t : texts) joined += t + "\n";
  EXPECT_NE(joined.find("rm -rf ~/keep"), std::string::npos) << joined;
  for (const auto& t : texts) EXPECT_LE(base::display_width(t), 40u) << t;
}

// The whole box at 120 columns in a pane too short for the command, in the theme's colours.
TEST(PermissionBlock, LongCommandGolden) {
  AppHarness h;
  h.app.permission_modal = bash_modal(37);
  h.app.permission_modal->guard.ignored = 2;
  PermissionScreen s(120, 24);
  render_permission_block(term::Rect{0, 0, 120, 24}, s.buf, h.app);
  std::string out;
  for (std::uint16_t y = 0; y < 24; ++y) {
    std::vector<term::Cell> row;
    for (std::uint16_t x = 0; x < 120; ++x) row.push_back(s.buf.at(x, y));
    out += tui::testing::describe_line(tui::testing::row_as_line(row));
  }
  tui::testing::expect_golden("permission_long_command", out);
  EXPECT_EQ(h.app.permission_modal->command_window, 16u) << "the draw records the request's rows for the scroll keys";
}

TEST(PermissionBlock, FrameAndHint) {
  AppHarness h;
  h.app.permission_modal = modal_with_body(1);
  for (std::uint16_t rows : {1, 2, 8, 20}) {
    SCOPED_TRACE(rows);
    h.app.permission_modal = modal_with_body(1);
    PermissionScreen s(50, rows);
    render_permission_block(term::Rect{0, 0, 50, rows}, s.buf, h.app);
    // Too short a box to show the request beside the answers offers only the refusal.
    const int hint = s.find_row(rows >= 20 ? "移动 ↑/↓   确认 Enter   拒绝 Esc" : "放大后才能同意");
    if (rows == 1) {
      EXPECT_EQ(hint, -1);
    } else {
      EXPECT_EQ(hint, rows - 1 - (rows >= 12 ? 1 : 0)) << "a free row under the hint once the pane has rows to spare";
    }
  }
  h.app.permission_modal = modal_with_body(1);
  PermissionScreen s(50, 20);
  render_permission_block(term::Rect{0, 0, 50, 20}, s.buf, h.app);
  EXPECT_GE(s.find_row("权限请求"), 0);
  EXPECT_GE(s.find_row("是否继续？"), 0);
  const int bar = s.find_row("  同意");
  ASSERT_GE(bar, 0);
  EXPECT_EQ(s.buf.at(10, static_cast<std::uint16_t>(bar)).bg, palette::kAccentIndigo) << "the highlighted row is a bar";
  EXPECT_EQ(s.row(0).substr(0, 3), "╭");
}

// At any width the hint keeps every key, the count of keys typed ahead in front of them: it wraps
// between its keys onto the free row under it, then onto rows of the box, and the question and the
// answers stay in the box.
TEST(PermissionBlock, TheHintKeepsItsKeysWhenNarrow) {
  AppHarness h;
  h.app.permission_modal = bash_modal(37);
  h.app.permission_modal->guard.ignored = 12;
  for (std::uint16_t w : {30, 36, 40, 47, 60, 120}) {
    for (std::uint16_t rows : {12, 24}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(rows));
      PermissionScreen s(w, rows);
      render_permission_block(term::Rect{0, 0, w, rows}, s.buf, h.app);
      const int bottom = s.find_row("╰");
      ASSERT_GE(bottom, 0);
      std::string hint;
      for (int y = bottom + 1; y < rows; ++y) hint += s.row(static_cast<std::uint16_t>(y)) + "\n";
      // The request was never seen whole: approving waits, and the hint says so.
      for (const char* key :
           {"已忽略 12 个提前按下的键", "看完整个请求后才能同意", "拒绝 Enter/Esc", "完整命令 Ctrl+O"})
        EXPECT_NE(hint.find(key), std::string::npos) << key << "\n" << hint;
      EXPECT_EQ(hint.find("…"), std::string::npos) << hint;
      if (rows >= 24) {
        EXPECT_GE(s.find_row("是否继续？"), 0);
      }
      EXPECT_GE(s.find_row("拒绝，告诉我"), 0);
      for (const auto& r : s.rows()) EXPECT_LE(base::display_width(r), w) << r;
    }
  }
}

TEST(PermissionBlock, ABackgroundAgentsRequestNamesTheAgent) {
  AppHarness h;
  h.app.permission_modal = modal_with_body(1);
  PermissionScreen main_screen(50, 20);
  render_permission_block(term::Rect{0, 0, 50, 20}, main_screen.buf, h.app);
  EXPECT_EQ(main_screen.find_row("Agent("), -1) << "the main agent's request names nobody";
  // The label is the model's text: it passes the box's sanitizer.
  h.app.permission_modal->request.agent = protocol::RequestingAgent{"20250101-120000-0a1b2c3d", "kid\x1b[2J\n"};
  PermissionScreen s(50, 20);
  render_permission_block(term::Rect{0, 0, 50, 20}, s.buf, h.app);
  const int title = s.find_row("权限请求 · Agent(kid)");
  EXPECT_GE(title, 0) << s.row(1);
  EXPECT_GE(s.find_row("是否继续？"), 0);
}

}  // namespace
}  // namespace tevra::tui
