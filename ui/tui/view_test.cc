// One frame drawn into a cell buffer: the regions and insets, the transcript's scroll record,
// the status row and footer and the composer block.
#include "ui/tui/view.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ui/tui/app/app_test_support.h"
#include "ui/tui/app/compaction_box.h"
#include "ui/tui/app/effort_box.h"
#include "ui/tui/blocks/composer_block.h"
#include "ui/tui/render/counts.h"
#include "ui/tui/palette/palette.h"

namespace tevra::tui {
namespace {

using app::testing::AppHarness;
using namespace std::chrono_literals;

// Owns the buffer a frame is drawn into and reads it back as text, so a test can compare what a
// user would see.
struct Screen {
  term::Buffer buf;
  std::optional<term::Position> cursor;
  explicit Screen(std::uint16_t w, std::uint16_t h) : buf(term::Rect{0, 0, w, h}) {}
  // Joins the symbols of one row and drops trailing blanks, so expected strings need no padding.
  // Positions found in the result are byte offsets, which equal columns only while the text before
  // them is ASCII.
  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < buf.area().width; ++x) {
      const term::Cell& c = buf.at(x, y);
      out += c.symbol;
      // A double-width grapheme fills two cells; stepping over the second keeps a stray blank out
      // of the text, so Chinese labels can be searched as written.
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
  // Gives the topmost row that contains the text, or -1, which tests use to assert absence as
  // well.
  int find_row(std::string_view needle) const {
    for (std::uint16_t y = 0; y < buf.area().height; ++y)
      if (row(y).find(needle) != std::string::npos) return y;
    return -1;
  }
};

// Draws one whole frame on a blank buffer, so nothing from an earlier frame can satisfy a check.
// The app itself carries over between calls, and the scroll test relies on that.
Screen draw(app::TuiApp& a, std::uint16_t w, std::uint16_t h, bool fullscreen) {
  Screen s(w, h);
  term::Frame f(s.buf, s.buf.area());
  render_frame(f, a, fullscreen);
  // The cursor belongs to the frame, which ends with this function, so it is copied out after
  // rendering.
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
  // The cases cover the unit limits and the dropped ".0": 999 stays plain, 1000 is "1k" and not
  // "1.0k", and 12345 keeps a single decimal.
  for (const Case c : {Case{999, "999"}, Case{1000, "1k"}, Case{1500, "1.5k"}, Case{2000, "2k"}, Case{12345, "12.3k"},
                       Case{120000, "120k"}, Case{1200000, "1.2M"}, Case{1500000, "1.5M"}}) {
    EXPECT_EQ(compact_count(c.n), c.text);
  }
}

TEST(View, ClampListOffset) {
  struct Case {
    std::size_t selected, offset, count, rows, want_selected, want_offset;
  };
  // In order: an empty list resets both values; a selection above the window pulls the offset up
  // to it; one below puts it on the last row, 9 - 3 + 1 = 7; a far offset comes back to the
  // selection; zero rows leave 0 and 0.
  const Case cases[] = {
      {3, 0, 0, 5, 0, 0}, {1, 4, 10, 3, 1, 1}, {9, 0, 10, 3, 9, 7}, {2, 8, 10, 3, 2, 2}, {0, 0, 10, 0, 0, 0}};
  for (const Case& c : cases) {
    // Both values are passed as variables because the function adjusts them in place.
    std::size_t s = c.selected, o = c.offset;
    clamp_list_offset(s, o, c.count, c.rows);
    EXPECT_EQ(s, c.want_selected);
    EXPECT_EQ(o, c.want_offset);
  }
}

TEST(View, FullScreenInsetsFromFortyColumns) {
  // The two widths lie on either side of the threshold, so a change of the limit by one column
  // fails here.
  for (std::uint16_t w : {39, 40}) {
    AppHarness h;
    some_cells(h.app, 1);
    const Screen s = draw(h.app, w, 20, true);
    const int top = s.find_row("┌");
    ASSERT_GE(top, 0);
    // The margin is made of one-byte blanks, so the byte offset of the corner equals its column: 0
    // without the inset, 2 with it.
    EXPECT_EQ(s.row(static_cast<std::uint16_t>(top)).find("┌"), w == 39 ? 0u : 2u);
  }
}

TEST(View, ABottomPaneOfTwoRowsHasNoFooter) {
  AppHarness h;
  h.app.context.working_dir = "/work";
  // render_footer is called directly, which fixes the pane at exactly two and then three rows
  // without going through the layout.
  Screen s(60, 2);
  term::Frame f(s.buf, s.buf.area());
  render_footer(term::Rect{0, 0, 60, 2}, f, h.app, false);
  EXPECT_EQ(s.find_row("Ctx:"), -1);
  Screen t(60, 3);
  term::Frame g(t.buf, t.buf.area());
  render_footer(term::Rect{0, 0, 60, 3}, g, h.app, false);
  // With three rows the composer gets two and the footer the last, row 2.
  EXPECT_EQ(t.find_row("Ctx:"), 2);
}

TEST(View, ScrolledBackTheViewStaysWhereItWas) {
  AppHarness h;
  some_cells(h.app, 40);
  // This first draw records the line count. Without it the next draw would take the whole
  // transcript for growth and add it to the offset of 10.
  draw(h.app, 60, 20, true);
  h.app.scroll_offset = 10;
  // Nothing was added since the last draw, so the offset is still 10 here and this is the
  // reference picture.
  const Screen before = draw(h.app, 60, 20, true);
  for (int i = 40; i < 43; ++i) h.app.cells.emplace_back(app::cell::Notice{{term::Line("line " + std::to_string(i))}});
  const Screen after = draw(h.app, 60, 20, true);
  // The offset grows by the lines added below the reader, 10 + 3 + 3 = 16, which leaves the top
  // line where it was.
  EXPECT_EQ(h.app.scroll_offset, 13 + 3) << "3 lines and the blank lines between the new cells";
  EXPECT_EQ(before.rows(), after.rows()) << "the reader keeps looking at the same lines";
  h.app.scroll_offset = 0;
  const Screen bottom = draw(h.app, 60, 20, true);
  EXPECT_GE(bottom.find_row("line 42"), 0) << "at offset 0 the view follows the bottom";
}

TEST(View, PopupHeight) {
  AppHarness h;
  EXPECT_EQ(popup_height(h.app), 0);
  // popup_height checks that this callback is set but does not call it, so the fixed single row
  // has no effect on the heights below.
  h.app.seams.popup_rows = [](const app::TuiApp&, const app::CompletionPopup&, std::uint16_t, std::uint16_t) {
    return std::vector<term::Line>{term::Line("row")};
  };
  EXPECT_EQ(popup_height(h.app), 0) << "an empty composer opens no popup";
  // The path popup lists the working directory's entries that match what follows "@".
  for (std::size_t n : {0u, 1u, 8u, 9u}) {
    SCOPED_TRACE(n);
    // emplace replaces the previous round's list, so n entries are present and not the sum of the
    // rounds.
    h.app.file_index.emplace();
    for (std::size_t i = 0; i < n; ++i) h.app.file_index->push_back({fmt::format("f{}.txt", i), false});
    // A fresh composer drops the "@" typed in the round before; a second one would change the text
    // being completed.
    h.app.composer = term::TextArea{};
    h.app.composer.insert_str("@");
    // The values 8 and 9 show the cap: both give 10 rows, while 1 gives 3 and an empty match list
    // gives 0.
    EXPECT_EQ(popup_height(h.app), n == 0 ? 0 : std::min<std::size_t>(n, 8) + 2);
  }
  // The composer still holds "@" with nine entries from the last round, so the flag alone accounts
  // for the change from 10 rows to 0.
  h.app.at_popup_dismissed = true;
  EXPECT_EQ(popup_height(h.app), 0) << "a dismissed popup takes no rows";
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
  // By width: 40 leaves 32 columns and the path fits; 20 leaves 12, of which nine hold "directory"
  // after the ellipsis; 11 leaves 3, enough for the ellipsis alone; 10 leaves 2, just the blanks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    AppHarness h;
    h.app.context.working_dir = c.path;
    Screen s(c.width, 3);
    term::Frame f(s.buf, s.buf.area());
    render_footer(term::Rect{0, 0, c.width, 3}, f, h.app, false);
    std::string row;
    // The cells are read one by one because Screen::row trims the end: at widths 10, 11 and 20 the
    // label and counter fill the row exactly, and the counter's last blank would be lost.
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
    // The press is stamped with the harness clock, not the system's, so the confirmation is still
    // pending when the frame is drawn.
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
    // The stub reports one task for whatever directory it is asked about, while the app stays idle
    // and has no activity label.
    h.app.context.running_background_tasks = [](const std::filesystem::path&) { return std::uint64_t{1}; };
    const Screen s = draw(h.app, 60, 16, false);
    EXPECT_GE(s.find_row("⣥⢛ 1 background task"), 0);
    EXPECT_EQ(s.find_row("·"), -1);
  }
  {
    SCOPED_TRACE("a compaction proposal shows its keys instead of the spinner");
    AppHarness h;
    some_cells(h.app, 1);
    // Busy and responding would normally bring up the spinner, so its absence below shows that the
    // proposal displaces it.
    h.app.busy = true;
    h.app.activity = app::Activity::responding();
    h.app.compaction.kind = app::CompactionState::Kind::kProposal;
    const Screen s = draw(h.app, 60, 16, false);
    EXPECT_GE(s.find_row("Enter/A 接受 · Esc/D 拒绝 · I 无视"), 0);
    EXPECT_EQ(s.find_row("⣥"), -1);
  }
  {
    SCOPED_TRACE("the proposal takes the row before the effort picker, which shows once it is answered");
    AppHarness h;
    some_cells(h.app, 1);
    // The picker is opened first and the proposal second, and both want the status row. The first
    // draw must show the proposal alone, with the picker still waiting behind it.
    app::open_effort_picker(h.app);
    app::open_compaction_box(h.app, "summary", 4, 2);
    Screen s = draw(h.app, 60, 16, false);
    EXPECT_GE(s.find_row("Enter/A 接受"), 0);
    EXPECT_EQ(s.find_row("effort: "), -1);
    // Answering the proposal releases the status row; the picker then appears without being opened
    // again.
    ASSERT_TRUE(app::decide_compaction(h.app, 1).has_value());
    s = draw(h.app, 80, 16, false);
    EXPECT_EQ(s.find_row("Enter/A 接受"), -1);
    const int y = s.find_row("effort: ");
    ASSERT_GE(y, 0);
    EXPECT_NE(s.row(static_cast<std::uint16_t>(y)).find("Esc 取消"), std::string::npos) << "the hint beside the levels";
    // The same picker at half the width: the hint no longer fits beside the levels and is expected
    // one row lower.
    s = draw(h.app, 40, 16, false);
    const int narrow = s.find_row("effort: ");
    ASSERT_GE(narrow, 0);
    EXPECT_EQ(s.find_row("↑↓ 选 · Enter 确认 · Esc 取消"), narrow + 1) << "a narrow row gives the hint a second one";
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
    // The app stays busy with the same tool, so the label must vanish because of this reset and
    // not because the work ended.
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
    // Indexed by tick, then by cell. In each phase one of the two cells is dim and the other lit;
    // the lit one goes left, right, right, left.
    const term::Color lit[4][2] = {{term::Color::rgb(127, 118, 255), palette::kSpinnerDim},
                                   {palette::kSpinnerDim, term::Color::rgb(95, 138, 255)},
                                   {palette::kSpinnerDim, term::Color::rgb(58, 143, 255)},
                                   {term::Color::rgb(95, 138, 255), palette::kSpinnerDim}};
    for (std::uint32_t tick = 0; tick < 4; ++tick) {
      // The tick is set by hand, so the phase does not depend on elapsed time.
      h.app.tick = tick;
      const Screen s = draw(h.app, 60, 16, false);
      const int y = s.find_row("⣥⢛");
      ASSERT_GE(y, 0);
      // The frame is drawn inline, where there is no inset, so the spinner's two cells are columns
      // 0 and 1.
      EXPECT_EQ(s.buf.at(0, static_cast<std::uint16_t>(y)).fg, lit[tick][0]);
      EXPECT_EQ(s.buf.at(1, static_cast<std::uint16_t>(y)).fg, lit[tick][1]);
    }
  }
}

TEST(ComposerBlock, Rows) {
  {
    SCOPED_TRACE("five steers show three bars, the hint on the third only");
    AppHarness h;
    // Two more than can be shown: row 3 must already be the top border of the composer, which
    // proves the last two take no rows.
    for (int i = 0; i < 5; ++i) h.app.steer_queue.push_back(app::QueuedSteer{"steer " + std::to_string(i)});
    Screen s(50, 8);
    render_composer_block(term::Rect{0, 0, 50, 8}, s.buf, h.app, false);
    EXPECT_EQ(s.row(0), " > steer 0");
    EXPECT_EQ(s.row(1), " > steer 1");
    EXPECT_TRUE(s.row(2).ends_with("[Esc] 插入此对话")) << s.row(2);
    // Read from the buffer because row() trims blanks; the background check then shows that the
    // bar itself still reaches the edge.
    EXPECT_EQ(s.buf.at(49, 2).symbol, " ") << "the hint ends one column before the edge";
    EXPECT_EQ(s.buf.at(49, 2).bg, palette::kAccentIndigo);
    EXPECT_EQ(s.row(3).substr(0, 3), "┌");
  }
  {
    SCOPED_TRACE("a long steer is cut so the bar still ends at the edge");
    AppHarness h;
    h.app.steer_queue.push_back(app::QueuedSteer{std::string(200, 'w')});
    // The second steer gives the long one a neighbour below it, so row 0 is tested as a bar that
    // ends in the ellipsis and not in the hint.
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
    // The long prompt is replaced by a summary in the row above the box; with no steers queued
    // that is row 0.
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
  // The shell case also sets plan mode, so its magenta border and missing label show that shell
  // mode wins. The last case differs from the first in width alone.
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
    // The label is drawn in the bottom border, which is row 2 of a three-row block.
    EXPECT_EQ(s.row(2).find("mode") != std::string::npos, c.label) << s.row(2);
    // An open overlay takes the focus, so the composer must not hand back a cursor position for
    // the frame to use.
    EXPECT_EQ(cursor.has_value(), !c.overlay);
    if (c.overlay) {
      EXPECT_EQ(s.buf.at(2, 1).fg, palette::theme_muted(false)) << "the typed text dims too";
    }
    if (c.shell) {
      EXPECT_EQ(s.buf.at(1, 1).symbol, "!");
    }
  }
}

}  // namespace
}  // namespace tevra::tui
