// A session whose turn the user interrupted, taken up again with --continue and /resume through
// the real pavix on a pseudo-terminal against the scripted model server: the screen draws the
// interruption as the live session did, never the agent's note as a prompt the user typed, and
// the resume picker counts the turns the user asked for. Every wait is bounded.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/pty_app.h"

namespace tevra::tui::resumed_interruption {
namespace {

using nlohmann::json;
using ::tevra::testing::text_answer;

class ResumedInterruptionBinary : public ::tevra::testing::PtyApp {};

TEST_F(ResumedInterruptionBinary, AnInterruptedTurnIsDrawnAsAnInterruption) {
  write_config();
  // An answer that streams slowly, stopped by Esc once it has begun.
  script(json::array({text_answer("partial words of an answer that goes on and on and on", 40, 150)}));
  {
    auto t = started();
    type(*t, "first task\r");
    ASSERT_TRUE(t->wait_for("partial", kWait)) << t->screen_text();
    type(*t, "\x1b");
    ASSERT_TRUE(t->wait_for("已中断", kWait)) << t->screen_text();
    ASSERT_TRUE(wait_idle(*t)) << t->screen_text();
    quit(*t);
  }
  for (const bool fullscreen : {true, false}) {
    SCOPED_TRACE(fullscreen ? "--continue, full screen" : "--continue, inline");
    auto t = started({fullscreen, 120, 34, {}, "--continue"});
    ASSERT_TRUE(t->wait_for("── Resumed session", kWait)) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "❯ first task")) << t->screen_text();
    EXPECT_TRUE(screen_has(*t, "已中断")) << "the interruption, as the live session drew it\n" << t->screen_text();
    EXPECT_FALSE(screen_has(*t, "The user interrupted")) << "the agent's note is no prompt\n" << t->screen_text();
    quit(*t);
  }
  SCOPED_TRACE("/resume");
  auto t = started();
  // The picker counts the one turn the user asked for, and previews it.
  type(*t, "/resume\r");
  ASSERT_TRUE(t->wait_for("恢复会话 — 1 个会话", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "1 turn")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "2 turns")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "The user interrupted")) << t->screen_text();
  type(*t, "\r");
  ASSERT_TRUE(t->wait_for("── Resumed session", kWait)) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "❯ first task")) << t->screen_text();
  EXPECT_TRUE(screen_has(*t, "已中断")) << t->screen_text();
  EXPECT_FALSE(screen_has(*t, "The user interrupted")) << t->screen_text();
  quit(*t);
}

}  // namespace
}  // namespace tevra::tui::resumed_interruption
