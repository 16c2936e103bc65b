// The status details and queue notes, the /context cell and the user-prompt extras.
#include "ui/tui/blocks/small_views.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"

namespace tevra::tui {
namespace {

using namespace std::chrono_literals;

// Checks each part of the details on both sides of its threshold, then an idle app and a thinking
// span that is still open.
TEST(StatusDetails, ElapsedTokensAndThinking) {
  struct Case {
    std::chrono::milliseconds elapsed;
    std::uint64_t chars;
    std::uint64_t thinking_ms;
    std::string want;
  };
  // 59 s, 60 s and 3600 s sit at the changes of unit. One character and 499 ms fall just short of
  // being shown, and 500 ms is the first value that is.
  const Case cases[] = {
      {59s, 0, 0, " (59s)"},
      {60s, 0, 0, " (1m 0s)"},
      {3600s, 0, 0, " (1h 0m)"},
      {3s, 1500, 0, " (3s · ↓ 375 tokens)"},
      {3s, 4000000, 0, " (3s · ↓ 1M tokens)"},
      {3s, 1, 499, " (3s)"},
      {3s, 0, 500, " (3s · 思考 1s)"},
      {3s, 0, 61000, " (3s · 思考 1m 1s)"},
  };
  for (const Case& c : cases) {
    // A new harness per case keeps one case's counters out of the next. The start is taken before
    // the clock is advanced, so the difference is exactly c.elapsed.
    app::testing::AppHarness h;
    h.app.turn_started_at = h.clock.now();
    h.clock.advance(c.elapsed);
    h.app.streamed_chars = c.chars;
    h.app.thinking_ms = c.thinking_ms;
    EXPECT_EQ(render_status_details(h.app), c.want) << c.want;
  }
  app::testing::AppHarness idle;
  EXPECT_EQ(render_status_details(idle.app), "");
  // An open thinking span counts up to now.
  idle.app.thinking_started_at = idle.clock.now();
  // No turn has started, so the thinking part stands alone; 1200 ms rounds up to 2s.
  idle.clock.advance(1200ms);
  EXPECT_EQ(render_status_details(idle.app), " (思考 2s)");
}

// Walks through the precedence of the notes: nothing when idle, the input hint when busy, then
// queued prompts, then steers.
TEST(StatusDetails, QueueNotes) {
  app::testing::AppHarness h;
  std::string line = "x";
  status_queue_suffix(h.app, line);
  EXPECT_EQ(line, "x");
  h.app.busy = true;
  status_queue_suffix(h.app, line);
  EXPECT_EQ(line, "x  · 输入以操控");
  // The function appends to what it is given, so the line is reset before each further check.
  line = "x";
  h.app.command_queue.emplace_back(protocol::cmd::Noop{});
  h.app.command_queue.emplace_back(protocol::cmd::Noop{});
  h.app.extra_root_count = 3;
  status_queue_suffix(h.app, line);
  EXPECT_EQ(line, "x  · 2 个排队中  · +3 dirs");
  line = "x";
  // The app is still busy with two queued prompts, yet the steer note alone is expected; the
  // directory count follows in either case.
  h.app.steer_queue.push_back({});
  status_queue_suffix(h.app, line);
  EXPECT_EQ(line, "x  · 1 个 steer 等待中  · +3 dirs");
}

protocol::ContextItem item(std::string label, std::uint64_t tokens, std::optional<std::string> detail = std::nullopt) {
  protocol::ContextItem i;
  i.label = std::move(label);
  i.tokens = tokens;
  i.detail = std::move(detail);
  return i;
}

// Uses a full-width cell with round figures, so that the limits for the warning, the large mark
// and the item count can be checked exactly.
TEST(ContextBlock, GroupsItemsAndWarning) {
  protocol::ContextReport r;
  r.budget_tokens = 10000;
  protocol::ContextGroup g{"Messages", 9500, {}};
  g.items.push_back(item("tool_result: big", 1001, "read_file"));
  g.items.push_back(item("tool_result: edge", 1000, "grep"));
  // These five tie at 10 tokens and so come out in label order. With the three other items there
  // are eight: five are shown, user #0 and #1 among them, and three are counted as more.
  for (int i = 0; i < 5; ++i) g.items.push_back(item("user #" + std::to_string(i), 10));
  g.items.push_back(item("an item label far longer than thirty-eight characters", 20));
  r.groups.push_back(g);
  const auto t = testing::line_texts(render_context_block(r));
  // Header, blank, group, five items, the line for the rest, blank and the free row make 11.
  ASSERT_EQ(t.size(), 11u);
  EXPECT_EQ(t[0], "▎context · 9,500 / 10,000 (95%)");  // exactly 95 %: no warning
  EXPECT_EQ(t[1], "");
  EXPECT_EQ(t[2], "  Messages" + std::string(32, ' ') + std::string(5, ' ') + "9,500");
  // 1,001 tokens is the first count marked as large; the row below, with 1,000, has no mark.
  EXPECT_EQ(t[3], "    tool_result: big" + std::string(22, ' ') + std::string(5, ' ') + "1,001  ⚠ large  read_file");
  EXPECT_EQ(t[4], "    tool_result: edge" + std::string(21, ' ') + std::string(5, ' ') + "1,000  grep");
  // The label is cut to 38 columns including the "…", which leaves the figure in line with the
  // rows above.
  EXPECT_EQ(t[5], "    an item label far longer than thirty-…" + std::string(8, ' ') + "20");
  EXPECT_EQ(t[6], "    user #0" + std::string(31, ' ') + std::string(8, ' ') + "10");
  EXPECT_EQ(t[8], "      ... (3 more) [折叠]");
  EXPECT_EQ(t[10], "  Free" + std::string(36, ' ') + std::string(7, ' ') + "500  (5%)");

  // 9,600 of 10,000 is over 95 %, so the header gains the sign and the warning colour.
  r.groups[0].tokens = 9600;
  const auto warn = render_context_block(r);
  EXPECT_EQ(warn[0].plain(), "▎context · 9,600 / 10,000 (96%) ⚠");
  EXPECT_EQ(warn[0].spans[0].style.fg, term::Color::rgb(241, 137, 89));

  // The budget is left at zero: the header and the free row must show 0% rather than divide by it.
  protocol::ContextReport empty;
  empty.groups.push_back({"Tools", 50, {}});
  const auto z = testing::line_texts(render_context_block(empty));
  EXPECT_EQ(z[0], "▎context · 50 / 0 (0%)");
  EXPECT_EQ(z.back(), "  Free" + std::string(36, ' ') + std::string(9, ' ') + "0  (0%)");
}

// Below 52 columns the labels give way: every figure stays in its row, at the row's right edge.
TEST(ContextBlock, NarrowScreensKeepTheFigures) {
  // The groups add up to 12,345 + 45,678 = 58,023, so 141,977 of 200,000 are free, 70% when
  // rounded down. The item's tokens belong to its group and are not added again.
  protocol::ContextReport r;
  r.budget_tokens = 200000;
  r.groups.push_back({"System prompt and tool definitions", 12345, {}});
  protocol::ContextGroup g{"Messages", 45678, {}};
  g.items.push_back({"tool_result: read_file src/a/very/long/path/name.cc", 23456, std::nullopt, {}, {}, {}});
  r.groups.push_back(g);
  for (const std::size_t width : {24u, 30u, 44u, 56u, 80u}) {
    SCOPED_TRACE(width);
    const auto t = testing::line_texts(render_context_block(r, width));
    for (std::string_view figure : {"12,345", "45,678", "23,456", "141,977  (70%)"}) {
      const auto row = std::find_if(t.begin(), t.end(),
                                    [&](const std::string& l) { return l.find(figure) != std::string::npos; });
      ASSERT_NE(row, t.end()) << figure;
      // The free row is the tightest: at width 24 it fills the 24 columns exactly.
      EXPECT_LE(base::display_width(*row), std::max<std::size_t>(width, 24)) << *row;
    }
    // A group row grows with the screen up to 52 columns, the label column's 40 plus 12. The 20 is
    // the matching lower end, 8 plus 12.
    EXPECT_EQ(base::display_width(t[2]), width >= 52 ? 52u : std::max<std::size_t>(width, 20)) << t[2];
  }
}

TEST(UserPromptCell, CommandEchoAndImages) {
  app::UserPromptCell cell;
  // The leading blanks must not hide the tag, and the body after it must not reach the echo.
  cell.text = "  <command-name>review</command-name>\n\nbody";
  cell.lines = {term::Line("raw echo")};
  cell.attachments.push_back({"0123456789abcdef", "image/png", 1025, 640, 480});
  cell.attachments.push_back({"ffff", "image/webp", 0, 1, 2});
  EXPECT_EQ(testing::line_texts(render_user_prompt_cell(cell, false, false)),
            (std::vector<std::string>{"❯ /review", "📎 [#1] image  image/png  640×480  2KB  sha=01234567",
                                      "📎 [#2] image  image/webp  1×2  0KB  sha=ffff"}));
  // Expanded, the cell shows its stored lines; whole_lines is empty here, so they come from lines.
  EXPECT_EQ(render_user_prompt_cell(cell, true, false)[0].plain(), "raw echo");
  // Without a closing tag there is no command name to take, so the folded cell falls back to the
  // stored lines too.
  cell.text = "<command-name>no end";
  EXPECT_EQ(render_user_prompt_cell(cell, false, false)[0].plain(), "raw echo");
}

// An echo made under one theme is shaded by the theme of the frame that draws it.
TEST(UserPromptCell, EchoesFollowTheTheme) {
  app::UserPromptCell cell;
  cell.text = "hello";
  const term::Style dark = term::Style{}.set_fg(term::Color::rgb(224, 226, 229)).set_bg(term::Color::rgb(54, 58, 70));
  cell.lines = {term::Line({term::Span("❯ hello")}, dark)};
  for (bool light : {false, true}) {
    const auto lines = render_user_prompt_cell(cell, false, light);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].plain(), "❯ hello");
    const term::Color bg = light ? term::Color::rgb(226, 230, 238) : term::Color::rgb(54, 58, 70);
    EXPECT_EQ(lines[0].style.bg, bg) << light;
    // The spans are checked as well as the line, because a span left with the dark background
    // would differ from its row.
    for (const term::Span& span : lines[0].spans) EXPECT_EQ(span.style.bg, bg) << light;
  }
}

}  // namespace
}  // namespace tevra::tui
