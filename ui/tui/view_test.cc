// One frame drawn into a cell buffer: the regions and insets, the transcript's scroll record,
// the status row and footer, the composer block and the permission and plan blocks.
#include "ui/tui/view.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/permission_box.h"
#include "ui/tui/app/plan_box.h"
#include "ui/tui/blocks/composer_block.h"
#include "ui/tui/render/counts.h"
#include "ui/tui/render/palette.h"
#include "ui/tui/app/decision_frame.h"

namespace tevra::tui {
namespace {

using app::testing::AppHarness;
using namespace std::chrono_literals;

struct Screen {
  term::Buffer buf;
  std::optional<term::Position> cursor;
  explicit Screen(std::uint16_t w, std::uint16_t h) : buf(term::Rect{0, 0, w, h}) {}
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

Screen draw(app::TuiApp& a, std::uint16_t w, std::uint16_t h, bool fullscreen) {
  Screen s(w, h);
  term::Frame f(s.buf, s.buf.area());
  render_frame(f, a, fullscreen);
  s.cursor = f.cursor_position();
  return s;
}

// A transcript with something in it, so the normal layout is used.
void some_cells(app::TuiApp& a, int n) {
  for (int i = 0; i < n; ++i) a.cells.emplace_back(app::cell::Notice{{term::Line("line " + std::to_string(i))}});
}

TEST(View, CompactCounts) {
  struct Case {
    std::uint64_t n;
    const char* text;
  };
  for (const Case c : {Case{999, "999"}, Case{1000, "1k"}, Case{1500, "1.5k"}, Case{2000, "2k"}, Case{12345, "12.3k"},
                       Case{120000, "120k"}, Case{1200000, "1.2M"}, Case{1500000, "1.5M"}}) {
    EXPECT_EQ(compact_count(c.n), c.text);
  }
}

TEST(View, ClampListOffset) {
  struct Case {
    std::size_t selected, offset, count, rows, want_selected, want_offset;
  };
  const Case cases[] = {{3, 0, 0, 5, 0, 0}, {1, 4, 10, 3, 1, 1}, {9, 0, 10, 3, 9, 7}, {2, 8, 10, 3, 2, 2}, {0, 0, 10, 0, 0, 0}};
  for (const Case& c : cases) {
    std::size_t s = c.selected, o = c.offset;
    clamp_list_offset(s, o, c.count, c.rows);
    EXPECT_EQ(s, c.want_selected);
    EXPECT_EQ(o, c.want_offset);
  }
}

TEST(View, FullScreenInsetsFromFortyColumns) {
  for (std::uint16_t w : {39, 40}) {
    AppHarness h;
    some_cells(h.app, 1);
    const Screen s = draw(h.app, w, 20, true);
    const int top = s.find_row("┌");
    ASSERT_GE(top, 0);
    EXPECT_EQ(s.row(static_cast<std::uint16_t>(top)).find("┌"), w == 39 ? 0u : 2u);
  }
}

TEST(View, ABottomPaneOfTwoRowsHasNoFooter) {
  AppHarness h;
  h.app.context.working_dir = "/work";
  Screen s(60, 2);
  term::Frame f(s.buf, s.buf.area());
  render_footer(term::Rect{0, 0, 60, 2}, f, h.app, false);
  EXPECT_EQ(s.find_row("Ctx:"), -1);
  Screen t(60, 3);
  term::Frame g(t.buf, t.buf.area());
  render_footer(term::Rect{0, 0, 60, 3}, g, h.app, false);
  EXPECT_EQ(t.find_row("Ctx:"), 2);
}

TEST(View, ScrolledBackTheViewStaysWhereItWas) {
  AppHarness h;
  some_cells(h.app, 40);
  draw(h.app, 60, 20, true);
  h.app.scroll_offset = 10;
  const Screen before = draw(h.app, 60, 20, true);
  for (int i = 40; i < 43; ++i) h.app.cells.emplace_back(app::cell::Notice{{term::Line("line " + std::to_string(i))}});
  const Screen after = draw(h.app, 60, 20, true);
  EXPECT_EQ(h.app.scroll_offset, 13 + 3) << "3 lines and the blank lines between the new cells";
  EXPECT_EQ(before.rows(), after.rows()) << "the reader keeps looking at the same lines";
  h.app.scroll_offset = 0;
  const Screen bottom = draw(h.app, 60, 20, true);
  EXPECT_GE(bottom.find_row("line 42"), 0) << "at offset 0 the view follows the bottom";
}

TEST(View, PopupHeight) {
  AppHarness h;
  EXPECT_EQ(popup_height(h.app), 0);
  h.app.seams.popup_rows = [](const app::TuiApp&, const app::CompletionPopup&, std::uint16_t, std::uint16_t) {
    return std::vector<term::Line>{term::Line("row")};
  };
  for (std::size_t n : {1u, 8u, 9u}) {
    h.app.seams.completion = [n](app::TuiApp&) {
      app::CompletionPopup p;
      p.items.resize(n);
      return std::optional(p);
    };
    EXPECT_EQ(popup_height(h.app), std::min<std::size_t>(n, 8) + 2);
  }
}

TEST(View, FooterPathLabel) {
  struct Case {
    std::uint16_t width;
    std::string path;
    std::string label;
  };
  // " Ctx: 0 " takes 8 columns; the label gets the rest less 2.
  const Case cases[] = {
      {40, "/work/here", " /work/here "},
      {20, "/a/very/long/working/directory", " …directory "},
      {11, "/abc", " … "},
      {10, "/abc", "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    AppHarness h;
    h.app.context.working_dir = c.path;
    Screen s(c.width, 3);
    term::Frame f(s.buf, s.buf.area());
    render_footer(term::Rect{0, 0, c.width, 3}, f, h.app, false);
    std::string row;
    for (std::uint16_t x = 0; x < c.width; ++x) row += s.buf.at(x, 2).symbol;
    EXPECT_TRUE(row.starts_with(c.label + " Ctx: 0 ")) << row;
  }
}

TEST(View, StatusRow) {
  {
    SCOPED_TRACE("the exit confirmation shows in the alert style even while a tool runs");
    AppHarness h;
    some_cells(h.app, 1);
    h.app.busy = true;
    h.app.activity = app::Activity::running_tool("run_bash");
    h.app.last_ctrl_c_at = h.clock.now();
    const Screen s = draw(h.app, 60, 16, false);
    const int y = s.find_row("press Ctrl-C again to exit");
    ASSERT_GE(y, 0);
    const std::size_t x = std::string("⣥⢛ ").size() > 0 ? 3 : 0;
    EXPECT_EQ(s.buf.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)).bg, term::Color::rgb(96, 24, 24));
  }
  {
    SCOPED_TRACE("one background task and no label");
    AppHarness h;
    some_cells(h.app, 1);
    h.app.context.running_background_tasks = [](const std::filesystem::path&) { return std::uint64_t{1}; };
    const Screen s = draw(h.app, 60, 16, false);
    EXPECT_GE(s.find_row("⣥⢛ 1 background task"), 0);
    EXPECT_EQ(s.find_row("·"), -1);
  }
  {
    SCOPED_TRACE("a compaction proposal shows its keys instead of the spinner");
    AppHarness h;
    some_cells(h.app, 1);
    h.app.busy = true;
    h.app.activity = app::Activity::responding();
    h.app.compaction.kind = app::CompactionState::Kind::kProposal;
    const Screen s = draw(h.app, 60, 16, false);
    EXPECT_GE(s.find_row("Enter/A 接受 · Esc/D 拒绝 · I 无视"), 0);
    EXPECT_EQ(s.find_row("⣥"), -1);
  }
  {
    SCOPED_TRACE("an image described by the vision model shows in the status row");
    AppHarness h;
    some_cells(h.app, 1);
    h.app.busy = true;
    h.app.activity = app::Activity::running_tool("describe_image");
    h.app.vision_fallback = app::VisionFallback{1, "vision-mini"};
    Screen s = draw(h.app, 60, 16, false);
    EXPECT_GE(s.find_row("识别图片中 · vision-mini"), 0);
    h.app.vision_fallback.reset();
    s = draw(h.app, 60, 16, false);
    EXPECT_EQ(s.find_row("识别图片中"), -1);
  }
  {
    SCOPED_TRACE("the spinner's phases");
    AppHarness h;
    some_cells(h.app, 1);
    h.app.busy = true;
    h.app.activity = app::Activity::responding();
    const term::Color lit[4][2] = {{term::Color::rgb(127, 118, 255), palette::kSpinnerDim},
                                   {palette::kSpinnerDim, term::Color::rgb(95, 138, 255)},
                                   {palette::kSpinnerDim, term::Color::rgb(58, 143, 255)},
                                   {term::Color::rgb(95, 138, 255), palette::kSpinnerDim}};
    for (std::uint32_t tick = 0; tick < 4; ++tick) {
      h.app.tick = tick;
      const Screen s = draw(h.app, 60, 16, false);
      const int y = s.find_row("⣥⢛");
      ASSERT_GE(y, 0);
      EXPECT_EQ(s.buf.at(0, static_cast<std::uint16_t>(y)).fg, lit[tick][0]);
      EXPECT_EQ(s.buf.at(1, static_cast<std::uint16_t>(y)).fg, lit[tick][1]);
    }
  }
}

TEST(ComposerBlock, Rows) {
  {
    SCOPED_TRACE("five steers show three bars, the hint on the third only");
    AppHarness h;
    for (int i = 0; i < 5; ++i) h.app.steer_queue.push_back(app::QueuedSteer{"steer " + std::to_string(i)});
    Screen s(50, 8);
    render_composer_block(term::Rect{0, 0, 50, 8}, s.buf, h.app, false);
    EXPECT_EQ(s.row(0), " > steer 0");
    EXPECT_EQ(s.row(1), " > steer 1");
    EXPECT_TRUE(s.row(2).ends_with("[Esc] 插入此对话")) << s.row(2);
    EXPECT_EQ(s.buf.at(49, 2).symbol, " ") << "the hint ends one column before the edge";
    EXPECT_EQ(s.buf.at(49, 2).bg, palette::kAccentIndigo);
    EXPECT_EQ(s.row(3).substr(0, 3), "┌");
  }
  {
    SCOPED_TRACE("a long steer is cut so the bar still ends at the edge");
    AppHarness h;
    h.app.steer_queue.push_back(app::QueuedSteer{std::string(200, 'w')});
    h.app.steer_queue.push_back(app::QueuedSteer{"x"});
    Screen s(40, 8);
    render_composer_block(term::Rect{0, 0, 40, 8}, s.buf, h.app, false);
    EXPECT_EQ(s.buf.at(39, 0).bg, palette::kAccentIndigo);
    EXPECT_TRUE(s.row(0).ends_with("…")) << s.row(0);
  }
  {
    SCOPED_TRACE("a 300-character prompt on one line");
    AppHarness h;
    h.app.composer = term::TextArea({std::string(300, 'a')});
    Screen s(60, 5);
    render_composer_block(term::Rect{0, 0, 60, 5}, s.buf, h.app, false);
    EXPECT_EQ(s.row(0), "[ 1 lines · 300 chars ]");
  }
}

TEST(ComposerBlock, FocusShellModeAndTheModeLabel) {
  struct Case {
    const char* name;
    bool overlay, shell, plan;
    std::uint16_t width;
    bool label;
    term::Color border;
  };
  const Case cases[] = {
      {"focused", false, false, false, 60, true, palette::theme_muted(false)},
      {"plan mode", false, false, true, 60, true, palette::lavender(false)},
      {"unfocused", true, false, false, 60, false, palette::theme_muted(false)},
      {"shell mode", false, true, true, 60, false, term::colors::kLightMagenta},
      {"too narrow for the label", false, false, false, 30, false, palette::theme_muted(false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    h.app.shell_mode = c.shell;
    h.app.plan_mode = c.plan;
    h.app.composer = term::TextArea({"typed"});
    Screen s(c.width, 3);
    const auto cursor = render_composer_block(term::Rect{0, 0, c.width, 3}, s.buf, h.app, c.overlay);
    EXPECT_EQ(s.buf.at(0, 0).fg, c.border);
    EXPECT_EQ(s.row(2).find("mode") != std::string::npos, c.label) << s.row(2);
    EXPECT_EQ(cursor.has_value(), !c.overlay);
    if (c.overlay) {
      EXPECT_EQ(s.buf.at(2, 1).fg, palette::theme_muted(false)) << "the typed text dims too";
    }
    if (c.shell) {
      EXPECT_EQ(s.buf.at(1, 1).symbol, "!");
    }
  }
}

app::PermissionModal modal_with_body(std::size_t detail_lines) {
  app::PermissionModal m;
  m.request.tool_name = "write_file";
  std::string change;
  for (std::size_t i = 0; i < detail_lines; ++i) change += (i ? "\n" : "") + std::string("change ") + std::to_string(i);
  m.request.preview = protocol::preview::FileWrite{"a.txt", change, std::nullopt};
  m.options = app::permission_options(m.request);
  return m;
}

TEST(PermissionBlock, ShedsLinesByRank) {
  const app::PermissionModal m = modal_with_body(4);  // title, path, 4 change rows (1 field + 3 continuations)
  const auto all = permission_block_lines(m, 40, false);
  ASSERT_EQ(all.size(), 2u + 6 + 2 + 4);
  {
    SCOPED_TRACE("three lines short: the blank lines and the title go, no ellipsis");
    auto fitted = fit_permission_lines(all, all.size() - 3, 40, false).lines;
    ASSERT_EQ(fitted.size(), all.size() - 3);
    EXPECT_EQ(fitted[0].plain(), "  write");
    for (const auto& l : fitted) EXPECT_NE(l.plain(), "    …");
  }
  {
    SCOPED_TRACE("detail lines go: one ellipsis line in the first one's place");
    auto fitted = fit_permission_lines(all, all.size() - 5, 40, false).lines;
    ASSERT_EQ(fitted.size(), all.size() - 5);
    std::vector<std::string> texts;
    for (const auto& l : fitted) texts.push_back(l.plain());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "    …"), 1);
    EXPECT_EQ(texts[3], "    …") << ::testing::PrintToString(texts);
  }
  {
    SCOPED_TRACE("the question and every option outlast the body");
    auto fitted = tui::testing::line_texts(fit_permission_lines(all, 5, 40, false).lines);
    ASSERT_EQ(fitted.size(), 5u);
    EXPECT_EQ(fitted[0], "  是否继续？");
    EXPECT_EQ(fitted[1].substr(0, 8), "  同意") << fitted[1];
    EXPECT_EQ(fitted[4], "  拒绝，告诉我应该做什么（Esc）");
  }
  {
    SCOPED_TRACE("below that the highlighted option stays longest");
    auto fitted = tui::testing::line_texts(fit_permission_lines(all, 1, 40, false).lines);
    ASSERT_EQ(fitted.size(), 1u);
    EXPECT_EQ(fitted[0].substr(0, 8), "  同意") << fitted[0];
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
  // header, 目录, 14 command rows, question, 3 options = 20: the title and the blank lines went
  // first; the tail has the odd row.
  EXPECT_EQ(texts[0], "  bash");
  EXPECT_EQ(texts[2], "    $ echo step 1");
  EXPECT_EQ(texts[7], "      echo step 6");
  EXPECT_EQ(texts[8], "    … 24 lines hidden …");
  EXPECT_EQ(texts[9], "      echo step 31");
  EXPECT_EQ(texts[15], "      touch /tmp/outside.txt") << "the command's end is never hidden";
  EXPECT_EQ(texts[16], "  是否继续？");
  EXPECT_EQ(texts[19], "  拒绝，告诉我应该做什么（Esc）");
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
  EXPECT_EQ(end_texts[2], "    … 24 lines above …");
  EXPECT_EQ(end_texts[15], "      touch /tmp/outside.txt");
  const auto mid_texts = tui::testing::line_texts(fit_permission_lines(all, 20, 60, false, {true, 5}).lines);
  EXPECT_EQ(mid_texts[2], "    … 5 lines above …");
  EXPECT_EQ(mid_texts[3], "      echo step 6");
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
  const auto marker = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find("hidden") != std::string::npos; });
  ASSERT_NE(marker, texts.end()) << all;
  std::size_t shown_steps = 0;
  for (const auto& t : texts) shown_steps += t.find("echo step ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(*marker, fmt::format("    … {} lines hidden …", 36 - shown_steps)) << all;
  EXPECT_NE(all.find("word11"), std::string::npos) << "the last line stays whole: " << all;

  const app::PermissionModal one = bash_modal(1, "echo " + std::string(400, 'x'));
  const auto one_texts = tui::testing::line_texts(fit_permission_lines(permission_block_lines(one, 40, false), 12, 40, false).lines);
  const auto rows_marker = std::find_if(one_texts.begin(), one_texts.end(), [](const std::string& t) { return t.find("hidden") != std::string::npos; });
  ASSERT_NE(rows_marker, one_texts.end());
  EXPECT_NE(rows_marker->find(" rows hidden"), std::string::npos) << *rows_marker << ": one line cut through is counted in rows";

  for (const std::size_t width : {30u, 40u, 50u, 120u}) {
    std::string hint;
    for (const std::string& row : hint_rows(permission_hint(m, fitted), width)) {
      EXPECT_LE(base::display_width(row), width) << row;
      hint += row + "\n";
    }
    EXPECT_NE(hint.find("完整命令 Ctrl+O"), std::string::npos) << width << ": " << hint;
    EXPECT_NE(hint.find("拒绝 Esc"), std::string::npos) << hint;
  }
}

TEST(PermissionBlock, ALongCommandLineWrapsInsteadOfLosingItsEnd) {
  const app::PermissionModal m = bash_modal(1, "echo " + std::string(70, 'a') + "; rm -rf ~/keep");
  const auto texts = tui::testing::line_texts(fit_permission_lines(permission_block_lines(m, 40, false), 30, 40, false).lines);
  std::string joined;
  for (const auto& t : texts) joined += t + "\n";
  EXPECT_NE(joined.find("rm -rf ~/keep"), std::string::npos) << joined;
  for (const auto& t : texts) EXPECT_LE(base::display_width(t), 40u) << t;
}

// The whole box at 120 columns in a pane too short for the command, in the theme's colours.
TEST(PermissionBlock, LongCommandGolden) {
  AppHarness h;
  h.app.permission_modal = bash_modal(37);
  h.app.permission_modal->guard.dropped = 2;
  Screen s(120, 24);
  render_permission_block(term::Rect{0, 0, 120, 24}, s.buf, h.app);
  std::string out;
  for (std::uint16_t y = 0; y < 24; ++y) {
    std::vector<term::Cell> row;
    for (std::uint16_t x = 0; x < 120; ++x) row.push_back(s.buf.at(x, y));
    out += tui::testing::describe_line(tui::testing::row_as_line(row));
  }
  tui::testing::expect_golden("permission_long_command", out);
  EXPECT_EQ(h.app.permission_modal->command_window, 14u) << "the draw records the command's rows for the scroll keys";
}

TEST(PermissionBlock, FrameAndHint) {
  AppHarness h;
  h.app.permission_modal = modal_with_body(1);
  for (std::uint16_t rows : {1, 2, 20}) {
    SCOPED_TRACE(rows);
    Screen s(50, rows);
    render_permission_block(term::Rect{0, 0, 50, rows}, s.buf, h.app);
    const int hint = s.find_row("移动 ↑/↓   确认 Enter   拒绝 Esc");
    if (rows == 1) {
      EXPECT_EQ(hint, -1);
    } else {
      EXPECT_EQ(hint, rows - 1 - (rows > 2 ? 1 : 0));
    }
  }
  Screen s(50, 20);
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
  h.app.permission_modal->guard.dropped = 12;
  for (std::uint16_t w : {30, 36, 40, 47, 60, 120}) {
    for (std::uint16_t rows : {12, 24}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(rows));
      Screen s(w, rows);
      render_permission_block(term::Rect{0, 0, w, rows}, s.buf, h.app);
      const int bottom = s.find_row("╰");
      ASSERT_GE(bottom, 0);
      std::string hint;
      for (int y = bottom + 1; y < rows; ++y) hint += s.row(static_cast<std::uint16_t>(y)) + "\n";
      for (const char* key : {"已忽略 12 个提前按下的键", "移动 ↑/↓", "确认 Enter", "拒绝 Esc", "完整命令 Ctrl+O"})
        EXPECT_NE(hint.find(key), std::string::npos) << key << "\n" << hint;
      EXPECT_EQ(hint.find("…"), std::string::npos) << hint;
      EXPECT_GE(s.find_row("是否继续？"), 0);
      EXPECT_GE(s.find_row("拒绝，告诉我"), 0);
      for (const auto& r : s.rows()) EXPECT_LE(base::display_width(r), w) << r;
    }
  }
}

TEST(PermissionBlock, ABackgroundAgentsRequestNamesTheAgent) {
  AppHarness h;
  h.app.permission_modal = modal_with_body(1);
  Screen main_screen(50, 20);
  render_permission_block(term::Rect{0, 0, 50, 20}, main_screen.buf, h.app);
  EXPECT_EQ(main_screen.find_row("Agent("), -1) << "the main agent's request names nobody";
  // The label is the model's text: it passes the box's sanitizer.
  h.app.permission_modal->request.agent = protocol::RequestingAgent{"20250101-120000-0a1b2c3d", "kid\x1b[2J\n"};
  Screen s(50, 20);
  render_permission_block(term::Rect{0, 0, 50, 20}, s.buf, h.app);
  const int title = s.find_row("权限请求 · Agent(kid)");
  EXPECT_GE(title, 0) << s.row(1);
  EXPECT_GE(s.find_row("是否继续？"), 0);
}

TEST(PermissionBlock, PlanDecision) {
  AppHarness h;
  h.app.pending_decision = 1;
  h.app.plan_box_shown = true;
  h.app.plan_choice = 1;
  Screen s(40, 8);
  render_plan_decision_block(term::Rect{0, 0, 40, 8}, s.buf, h.app);
  EXPECT_GE(s.find_row("计划已就绪，是否按计划执行？"), 0);
  const int y = s.find_row("2. 拒绝并反馈");
  ASSERT_GE(y, 0);
  EXPECT_EQ(s.buf.at(37, static_cast<std::uint16_t>(y)).bg, palette::kAccentIndigo) << "a full-width bar";
  EXPECT_GE(s.find_row("移动 ↑/↓   确认 Enter"), 0);
}

}  // namespace
}  // namespace tevra::tui
