// The rewind picker as drawn: the window of rows around the highlighted checkpoint, the row's
// parts, the empty list and the frame.
#include "ui/tui/app/rewind_box.h"

#include <gtest/gtest.h>

#include "core/base/utf8.h"
#include "ui/tui/test_golden.h"

namespace tevra::tui {
namespace {

// Draws the picker from hand-built states and compares the resulting lines as text, so neither an
// app nor a terminal is involved. picker_of supplies n checkpoints numbered from 1 in id and
// label, and each test then changes only the fields it is about. One test follows the window of
// rows as the highlight moves; the other checks a row's parts, the frame and the empty list.
app::RewindPickerState picker_of(std::size_t n, std::size_t cursor) {
  app::RewindPickerState p;
  for (std::size_t i = 0; i < n; ++i) {
    protocol::CheckpointSummary c;
    c.id = "c" + std::to_string(i + 1);
    c.label = "turn " + std::to_string(i + 1);
    p.checkpoints.push_back(std::move(c));
  }
  p.cursor = cursor;
  return p;
}

TEST(RewindBlock, TheWindowFollowsTheHighlightedRow) {
  struct Case {
    std::size_t count, cursor, first, last;
  };
  // cursor counts from 0 while first and last are the drawn numbers, which count from 1. With 25
  // checkpoints and cursor 23, row #24 is highlighted and the ten-row window stops at the end of
  // the list: #16 to #25.
  for (const Case c : {Case{25, 23, 16, 25}, Case{3, 0, 1, 3}, Case{25, 0, 1, 10}, Case{12, 11, 3, 12}}) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.cursor));
    const auto lines = testing::line_texts(rewind_block_lines(picker_of(c.count, c.cursor), 80, false));
    // The 3 extra lines are the title border, the mode line and the bottom border, so a full
    // window gives 10 + 3 = 13.
    ASSERT_EQ(lines.size(), c.last - c.first + 1 + 3);
    // The spaces around the number keep #1 from matching #16.
    EXPECT_NE(lines[1].find(" #" + std::to_string(c.first) + " "), std::string::npos) << lines[1];
    EXPECT_NE(lines[lines.size() - 3].find(" #" + std::to_string(c.last) + " "), std::string::npos);
    // Stops before the mode line and the bottom border; comparing two booleans proves that the
    // mark is on the highlighted row and on no other.
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
      const bool mark = lines[i].starts_with("│ ❯");
      EXPECT_EQ(mark, lines[i].find(" #" + std::to_string(c.cursor + 1) + " ") != std::string::npos) << lines[i];
    }
  }
}

TEST(RewindBlock, RowPartsAndFrame) {
  app::RewindPickerState p = picker_of(2, 0);
  p.checkpoints[0].created_at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
                                std::chrono::minutes{6};
  p.checkpoints[0].file_count = 2;
  p.checkpoints[0].warning = protocol::RewindWarning{};
  // A blank label makes the row fall back on the first line of the diff excerpt, drawn without its
  // terminal escape sequence.
  p.checkpoints[1].label = "  ";
  p.checkpoints[1].diff_excerpt =
      "edit \x1b]52;c;aGk=\x07"
      "a.txt\nmore";
  p.mode = 0;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto lines = rewind_block_lines(p, 60, false);
  const auto t = testing::line_texts(lines);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(
      t[0], "┌─ 回退到检查点 " + [] {
        std::string s;
        for (int i = 0; i < 36; ++i) s += "─";
        return s;
      }());
  EXPECT_EQ(t[1].substr(0, t[1].find_last_not_of(' ') + 1), "│ ❯ #1 03-04 05:06  2 files  turn 1 !");
  EXPECT_EQ(t[2].substr(0, t[2].find_last_not_of(' ') + 1), "│   #2 01-01 00:00  conversation  edit a.txt");
  EXPECT_EQ(base::display_width(t[1]), 58u) << "rows are padded to the width less two";
  EXPECT_EQ(lines[1].spans[0].style.bg, term::colors::kGray);
  EXPECT_EQ(t[3], "│ mode: code  [c]onversation [w]code [b]oth  ↑/↓ j/k  Enter=提交  Esc=取消");
  EXPECT_TRUE(t[4].starts_with("└─") && t[4].ends_with("─┘"));
  EXPECT_EQ(testing::line_texts(rewind_block_lines(picker_of(0, 0), 60, false))[1], "│ 当前会话无检查点");
}

}  // namespace
}  // namespace tevra::tui
