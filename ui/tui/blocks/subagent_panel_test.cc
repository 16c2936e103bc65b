// The sub-agent panel: the "… +" line past five tool uses, prefixes, and the running notes.
#include "ui/tui/blocks/subagent_panel.h"

#include <gtest/gtest.h>

#include "ui/tui/app/app_test_support.h"

namespace tevra::tui {
namespace {

// Covers both sides of the fold: five uses are all shown, six fold exactly one.
TEST(SubagentPanel, FiveAndSixToolUses) {
  for (std::size_t uses : {std::size_t{5}, std::size_t{6}}) {
    SCOPED_TRACE(uses);
    app::testing::AppHarness h;
    app::SubagentEntry agent;
    // The escape sequence in the label must vanish whole, leaving "scan repo" in the header.
    agent.label = "scan\x1b[2J repo";
    for (std::size_t i = 0; i < uses; ++i) {
      ToolCallEntry t;
      t.name = "run_bash";
      t.input_summary = R"({"command":"echo )" + std::to_string(i + 1) + R"("})";
      t.finished = true;
      agent.tools.push_back(t);
    }
    h.app.subagents.push_back(agent);
    std::vector<std::string> lines;
    for (const auto& l : render_agent_cell(h.app)) lines.push_back(l.plain());
    // One header, the fold line if there is one, five uses and two running notes: 8 lines for five
    // uses, 9 for six. The notes appear though the test sets no state, so a new entry has to count
    // as running.
    ASSERT_EQ(lines.size(), 1 + (uses > 5 ? 1 : 0) + 5 + 2);
    EXPECT_EQ(lines[0], "⏺ Agent(scan repo)");
    if (uses == 5) {
      EXPECT_TRUE(lines[1].starts_with("  ⎿  ")) << lines[1];
    } else {
      EXPECT_EQ(lines[1], "     … +1 tool uses (ctrl+o to expand)");
      for (std::size_t i = 2; i < 7; ++i)
        EXPECT_TRUE(lines[i].starts_with("     ") && !lines[i].starts_with("  ⎿")) << lines[i];
      EXPECT_NE(lines[2].find("2"), std::string::npos) << "the last five follow: " << lines[2];
    }
    EXPECT_EQ(lines[lines.size() - 2], "     Running…");
    EXPECT_EQ(lines.back(), "     (ctrl+b to run in background)");
  }
}

}  // namespace
}  // namespace tevra::tui
