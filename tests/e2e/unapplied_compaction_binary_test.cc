// A compaction proposal that is not applied says so in the transcript, through the real pavix on a
// pseudo-terminal against the scripted model server: refused with Esc, or left unanswered by a
// Ctrl+C that interrupts the turn. Every wait is bounded.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"

namespace tevra::tui::unapplied_compaction {
namespace {

using nlohmann::json;

class UnappliedCompactionBinary : public ::tevra::testing::PtyApp {};

TEST_F(UnappliedCompactionBinary, TheTranscriptSaysTheProposalWasNotApplied) {
  write_config(
      "context_window_tokens = 60000\ncontext_compact_soft_threshold_pct = 1\n"
      "context_compact_hard_threshold_pct = 100\ncontext_compact_keep_recent_turns = 1\n");
  struct Case {
    const char* key;
    const char* line;
  };
  for (const Case& c :
       {Case{"\x03", "Not compacted · the turn was interrupted"}, Case{"\x1b", "Not compacted · declined"}}) {
    SCOPED_TRACE(c.line);
    script(json::array({{{"text", "after"}, {"repeat", true}}}));
    auto t = started({true, 100, 40});
    type(*t, "first\r");
    ASSERT_TRUE(t->wait_for("after", kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    type(*t, "second\r");
    ASSERT_TRUE(t->wait_for("Enter/A 接受", kWait)) << t->screen_text();
    wait_box_ready(*t);
    type(*t, c.key);
    ASSERT_TRUE(t->wait_for(c.line, kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "Session summary (proposed")) << "the proposal stays in the transcript\n"
                                                             << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "Compacted ·")) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    quit(*t);
  }
}

}  // namespace
}  // namespace tevra::tui::unapplied_compaction
