// The todo panel: its height and visibility, the window around the item in focus, glyphs and
// blocker notes, and the summary line.
#include "ui/tui/blocks/todo_panel.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"

namespace tevra::tui {
namespace {

using protocol::TodoStatus;

protocol::TodoItem item(int n, TodoStatus status = TodoStatus::kPending, std::vector<std::string> blocked = {}) {
  protocol::TodoItem i;
  i.id = "t" + std::to_string(n);
  // The double space is deliberate: the expected rows have one, so the panel must collapse it.
  i.content = "task  " + std::to_string(n);
  i.status = status;
  i.blocked_by = std::move(blocked);
  return i;
}

TEST(TodoPanel, SevenItemsCollapsedAndExpanded) {
  app::testing::AppHarness h;
  for (int i = 1; i <= 7; ++i) h.app.todo.items.push_back(item(i));
  // Five collapsed items and two more rows; expanded, the same list takes 7 + 2 = 9.
  EXPECT_EQ(todo_panel_rows(h.app, 80), 7);
  auto t = testing::line_texts(todo_panel_lines(h.app, 7, 80, false));
  // Five items and the summary: the seventh row of the region has no line.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], "     ○ task 1");
  EXPECT_EQ(t[5], "     已完成 0 / 7 任务  (ctrl-o 展开)");
  h.app.tools_expanded = true;
  EXPECT_EQ(todo_panel_rows(h.app, 80), 9);
  EXPECT_EQ(testing::line_texts(todo_panel_lines(h.app, 9, 80, false)).size(), 8u);
  for (auto& i : h.app.todo.items) i.status = TodoStatus::kCompleted;
  EXPECT_EQ(todo_panel_rows(h.app, 80), 0) << "all done hides the panel";
}

TEST(TodoPanel, FocusWindowBlockersAndProgress) {
  app::testing::AppHarness h;
  // Tasks 1 to 9 are completed and 10 is then set in progress, so the focus is index 9 and the
  // five-item window starts at index 7, which is task 8.
  for (int i = 1; i <= 12; ++i)
    h.app.todo.items.push_back(item(i, i < 10 ? TodoStatus::kCompleted : TodoStatus::kPending));
  h.app.todo.items[9].status = TodoStatus::kInProgress;
  h.app.todo.items[9].active_form = "doing ten";
  // Index 11 is task 12. Its blocker is still pending, so the row gets the blocked glyph and names
  // place 11.
  h.app.todo.items[11].blocked_by = {"t11"};
  const auto t = testing::line_texts(todo_panel_lines(h.app, 7, 80, true));
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], "   └ ✓ task 8");
  EXPECT_EQ(t[2], "     ● doing ten");
  EXPECT_EQ(t[4], "     ⊘ task 12 (等待 #11)");
  // The 10 is the place of the running task, although only nine are completed.
  EXPECT_EQ(t[5], "     正在进行 10 / 12 任务中…  (ctrl-o 展开)");
}

}  // namespace
}  // namespace tevra::tui
