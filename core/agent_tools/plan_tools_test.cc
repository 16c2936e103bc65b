/*
 * Tests the reason length rule, the replies of the two plan-mode tools when called directly, and
 * the tool lists built with plan mode on and off. The length rule is first tested alone at its
 * limits and then through the tool, which trims before it measures. The list test depends on order
 * as well as content, because it looks at the last entry.
 */
#include "core/tools/plan_mode_tools.h"

#include <gtest/gtest.h>

#include "core/agent_tools/test_harness.h"
#include "tests/support/testing/testing.h"
#include "core/tools/registry.h"

namespace tevra::tools {
namespace {

using testing_support::Harness;

TEST(PlanModeReason, CountsCharactersOfTheTrimmedText) {
  struct Case {
    std::string reason;
    std::optional<std::string> want;
  };
  const std::string too_short = "reason too short, min 10 chars";
  const std::string too_long = "reason too long, max 200 chars";
  // Pairs on each side of both limits: 9 and 10 characters, then 200 and 201. The 200 multi-byte
  // characters take 600 bytes and still pass, which a byte count would refuse.
  const Case cases[] = {
      {"abcdefghi", too_short},
      {"abcdefghij", std::nullopt},
      {tevra::testing::repeat("计", 4), too_short},  // 12 bytes, still 4 characters
      {tevra::testing::repeat("计", 200), std::nullopt},
      {tevra::testing::repeat("计", 201), too_long},
      {tevra::testing::repeat("a", 201), too_long},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_mode_reason_problem(c.reason), c.want) << c.reason;
}

TEST(PlanModeTools, FallbackCallsCheckInputOnly) {
  Harness h;
  auto enter = make_enter_plan_mode_tool();
  auto exit = make_exit_plan_mode_tool();
  EXPECT_EQ(enter->name(), "enter_plan_mode");
  EXPECT_EQ(exit->display_label(), "ExitPlanMode");
  // An array is read by position, so its first element becomes `reason`. The text has 14
  // characters with its padding and exactly 10 after trimming, the shortest that passes.
  auto ok = h.run(*enter, nlohmann::json::array({"  " + tevra::testing::repeat("计", 10) + "  "}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->content, "EnterPlanMode handled by agent; this fallback should not appear in transcripts.");
  // Here the padding brings the length to 13, but the trimmed text has 9 characters and is
  // refused.
  auto short_reason = h.run(*enter, {{"reason", "  abcdefghi  "}});
  ASSERT_FALSE(short_reason.has_value());
  EXPECT_EQ(short_reason.error().to_string(), "tool error: reason too short, min 10 chars");
  auto bad = h.run(*enter, {{"why", "x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("invalid input: missing field `reason`")) << bad.error().message;
  auto blank_plan = h.run(*exit, {{"plan", " \n\t "}});
  ASSERT_FALSE(blank_plan.has_value());
  EXPECT_EQ(blank_plan.error().message, "plan must be non-empty");
  auto plan = h.run(*exit, nlohmann::json::array({"1. read\n2. write"}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->content, "ExitPlanMode handled by agent; this fallback should not appear in transcripts.");
  auto bad_plan = h.run(*exit, {{"plan", 5}});
  ASSERT_FALSE(bad_plan.has_value());
  EXPECT_TRUE(bad_plan.error().message.starts_with("invalid plan input: ")) << bad_plan.error().message;
}

// The tool list a plan-mode request offers (the agent loop is not wired yet; this is the list
// builder it will call).
TEST(PlanModeTools, PlanModeListKeepsReadClassAndEndsWithExit) {
  AgentToolsConfig config;
  // Switched on so that the missing `final_answer` below shows that plan mode drops it, not that
  // it was never asked for.
  config.final_answer_tool = true;
  auto list = register_agent_tools(config, true);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back().name, "exit_plan_mode");
  bool has_ask = false, has_enter = false;
  for (const auto& t : list) {
    // Since `enter_plan_mode` must also be in this list, it has to be of read class itself.
    EXPECT_EQ(t.tool->permission_class(), PermissionClass::kRead) << t.name;
    EXPECT_NE(t.name, "final_answer");
    has_ask |= t.name == "ask_user";
    has_enter |= t.name == "enter_plan_mode";
  }
  EXPECT_TRUE(has_ask);
  EXPECT_TRUE(has_enter);
  // The same config without plan mode: the list now ends with the tool that enters it, and the one
  // that leaves it is absent.
  auto normal = register_agent_tools(config, false);
  EXPECT_EQ(normal.back().name, "enter_plan_mode");
  for (const auto& t : normal) EXPECT_NE(t.name, "exit_plan_mode");
  EXPECT_TRUE(plan_mode_keeps_tool(*make_enter_plan_mode_tool()));
}

}  // namespace
}  // namespace tevra::tools
