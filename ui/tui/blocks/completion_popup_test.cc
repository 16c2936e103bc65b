// The completion popup's rows: the window that keeps the highlighted row last in view, the
// columns, the highlighted bar with its Enter hint.
#include "ui/tui/blocks/completion_popup.h"

#include <gtest/gtest.h>

#include "ui/tui/palette/palette.h"

namespace tevra::tui {
namespace {

std::vector<app::CompletionCandidate> items(std::size_t n) {
  std::vector<app::CompletionCandidate> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({"/c" + std::to_string(i + 1), "does  thing " + std::to_string(i + 1), "", "", false});
  return out;
}

TEST(CompletionPopup, WindowColumnsAndBar) {
  const auto lines = completion_popup_rows(items(20), 11, 8, 60, false);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(lines.front().plain().starts_with("  /c5 ")) << lines.front().plain();
  const std::string last = lines.back().plain();
  EXPECT_TRUE(last.starts_with("▶ /c12  does thing 12")) << last;
  EXPECT_TRUE(last.ends_with("[Enter] ↵ ")) << last;
  EXPECT_EQ(lines.back().spans.back().style.bg, palette::kAccentIndigo);
  EXPECT_EQ(lines[1].plain(), "  /c6   does thing 6" + std::string(58 - 20, ' '));
  EXPECT_TRUE(completion_popup_rows(items(3), 0, 8, 60, false).size() == 3);
  EXPECT_TRUE(completion_popup_rows({}, 0, 8, 60, false).empty());
  EXPECT_TRUE(completion_popup_rows(items(3), 0, 0, 60, false).empty());
  EXPECT_TRUE(completion_popup_rows(items(3), 0, 8, 0, false).empty());
}

}  // namespace
}  // namespace tevra::tui
