/*
 * Tests the sleep tool through real calls with short waits, and its text function directly for
 * longer durations. They cover refused input, the reported text, an interrupt from another thread
 * and the sibling check.
 */
#include "core/tools/shell/sleep_tool.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/tools/shell/shell_test_support.h"

namespace tevra::tools::shell {
namespace {

using nlohmann::json;

class SleepTest : public ::testing::Test, public testing_support::ShellFixture {
 protected:
  ToolCallText run(const SleepTool& tool, json input, async::CancelToken cancel = {}) {
    return tool.call(std::move(input), context(cancel));
  }
  // Default options leave both callbacks unset, so the sibling check is skipped for this tool.
  SleepTool tool_;
};

TEST_F(SleepTest, InputChecks) {
  struct Case {
    json input;
    std::string error;
  };
  // Each text is only the start of the expected message, as the loop compares with starts_with.
  const Case cases[] = {
      {json{{"seconds", 0}}, "sleep: seconds must be greater than 0"},
      {json{{"seconds", -5}}, "sleep: seconds must be greater than 0"},
      {json{{"seconds", 3600.5}}, "sleep: seconds must be <= 3600 (1 hour)"},
      {json{{"seconds", "5"}}, "sleep: invalid input: invalid type: string \"5\""},
      {json::object(), "sleep: invalid input: missing field `seconds`"},
      {json{{"seconds", nullptr}}, "sleep: invalid input: invalid type: null"},
  };
  for (const auto& c : cases) {
    auto r = run(tool_, c.input);
    ASSERT_FALSE(r) << c.input.dump();
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

TEST_F(SleepTest, ReportsTheRequestedDuration) {
  EXPECT_EQ(*run(tool_, json{{"seconds", 0.05}}), "slept 50ms");
  // The input may also be an array, its first element taken as seconds. 0.0005 s is 500,000 ns,
  // which is cut to 0 ms.
  EXPECT_EQ(*run(tool_, json::array({0.0005})), "slept 0ms");
  struct Case {
    double seconds;
    std::string text;
  };
  // Formatted without sleeping, since the last case alone would take an hour. 0.25 and 1 lie on
  // either side of the switch from milliseconds to seconds.
  const Case cases[] = {{0.25, "slept 250ms"},
                        {1, "slept 1.000s"},
                        {2.5, "slept 2.500s"},
                        {90.5, "slept 90.500s"},
                        {3600, "slept 3600.000s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(slept_text(std::chrono::nanoseconds(static_cast<std::int64_t>(c.seconds * 1e9))), c.text);
  }
  EXPECT_EQ(tool_.input_summary(json{{"seconds", 30}}), "30s");
  EXPECT_EQ(tool_.input_summary(json{{"seconds", 2.5}}), "2.5s");
}

TEST_F(SleepTest, InterruptEndsTheWaitAtOnce) {
  async::CancelToken cancel;
  // The pause lets the call reach its wait first. Should the cancel come earlier, the result is
  // the same, because the call checks the token after the wait.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto r = run(tool_, json{{"seconds", 600}}, cancel);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, provider::AgentError::Kind::kCancelled);
}

TEST_F(SleepTest, UnfinishedSiblingsRefuseTheMainAgentOnly) {
  ShellToolsOptions options;
  // Given out of order, so that the expected [a-1, b-2] also proves the sorting.
  options.unfinished_siblings = [](const ToolContext&) { return std::vector<std::string>{"b-2", "a-1"}; };
  SleepTool main_agent(options);
  auto r = run(main_agent, json{{"seconds", 0.01}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message.starts_with("sleep rejected (do_not_poll): sibling task(s) [a-1, b-2] are still running."))
      << r.error().message;
  // The sibling callback stays set, so only the task id makes the difference between the refusal
  // above and the completed sleep below.
  options.own_background_task_id = [](const ToolContext&) { return std::optional<std::string>("w-1"); };
  SleepTool worker(options);
  EXPECT_EQ(*run(worker, json{{"seconds", 0.01}}), "slept 10ms");
}

}  // namespace
}  // namespace tevra::tools::shell
