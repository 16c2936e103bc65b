// The memory picker: its rows with their paths shown short, the highlighted row's styles, and
// its keys (numbers, wrap, Enter leaving the row for the loop).
#include "ui/tui/app/memory_box.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"

namespace tevra::tui {
namespace {

// With the cursor at 1 the second entry, lines[6], carries the highlight mark.
TEST(MemoryBlock, RowsPathsAndKeys) {
  app::MemoryPicker picker;
  picker.user_memory_path = "/work/.pavix/memory/user.md";
  picker.project_memory_path = "/work/AGENTS.md";
  picker.cursor = 1;
  const auto lines = memory_block_lines(picker, 20, "/work");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1].plain(), "  Memory");
  EXPECT_EQ(lines[5].plain(), "  1. 用户记忆              保存在 ./.pavix/memory/user.md");
  EXPECT_EQ(lines[6].plain(), "❯ 2. 项目记忆              签入 ./AGENTS.md");
  EXPECT_EQ(lines[6].spans[1].style.fg, term::colors::kCyan);
  // The widest label, nine double-width characters, takes 18 columns, so every label column is 22
  // wide: 用户记忆 fills 8 and gets 14 spaces.
  EXPECT_EQ(lines[7].plain(), "  3. 打开自动记忆文件夹    ") << "labels are padded to the widest and four more";
  app::testing::AppHarness h;
  app::testing::FakeActions a{h};
  std::vector<std::filesystem::path> opened;
  // The hook dereferences memory_open_request, so the key handler has to store the request before
  // it calls the hook.
  a.key_hooks.open_memory = [&](app::TuiApp& app, app::KeyActions&, const term::KeyEvent&) {
    opened.push_back(app.memory_open_request->path);
  };
  h.app.memory_picker = picker;
  handle_key_event(h.app, a, term::KeyEvent::character(U'3'));
  // The digit only moves the cursor, from index 1 to 2, and opens nothing. Had it been ignored,
  // Down would land on 2 and not on 0.
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kDown));
  EXPECT_EQ(h.app.memory_picker->cursor, 0u) << "Down from the last row wraps";
  handle_key_event(h.app, a, term::KeyEvent::key(term::KeyCode::kEnter));
  EXPECT_FALSE(h.app.memory_picker.has_value());
  ASSERT_TRUE(h.app.memory_open_request.has_value());
  EXPECT_EQ(h.app.memory_open_request->kind, 0);
  // One entry in the list also shows that neither the digit nor Down called the hook.
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{"/work/.pavix/memory/user.md"})
      << "the loop is handed the chosen file once, on Enter";
}

}  // namespace
}  // namespace tevra::tui
