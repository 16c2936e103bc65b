/*
 * Runs real commands through VerifyTool and compares the text it answers, so the exit-code line,
 * the merged output, the notice for oversized output and the time limit are all pinned. Inputs go
 * to call() as raw JSON, which brings its parsing under test as well.
 */
#include "core/tools/shell/verify.h"

#include <gtest/gtest.h>

#include "core/tools/shell/shell_test_support.h"

namespace tevra::tools::shell {
namespace {

using nlohmann::json;

class VerifyTest : public ::testing::Test, public testing_support::ShellFixture {
 protected:
  ToolCallText run(json input) { return tool_.call(std::move(input), context()); }
  VerifyTool tool_;
};

TEST_F(VerifyTest, MergesStandardErrorAndReportsTheExitCode) {
  struct Case {
    std::string cmd;
    std::string result;
  };
  const Case cases[] = {
      {"echo ok", "exit code: 0\nok\n"},
      {"echo 'error: bad' >&2; exit 2", "exit code: 2\nerror: bad\n"},
      {"rm -rf /nonexistent-dir-for-verify/x", "exit code: 0\n"},  // no risk check here
      {"if then fi", "exit code: 2\n"},                            // bash's own message is lost
  };
  for (const auto& c : cases) {
    auto r = run(json{{"cmd", c.cmd}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.result) << c.cmd;
  }
  // A member under another name leaves cmd missing, so parsing fails before any command runs.
  auto bad = run(json{{"command", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "tool error: verify: invalid input: missing field `cmd`");
  EXPECT_TRUE(run(json::array({"true"})));
}

TEST_F(VerifyTest, LargeOutputAndTheTimeLimit) {
  // The 40000 bytes go to standard error and 40000 / 1024 gives the 39.1KB, so merging and the
  // size notice are checked together.
  auto big = run(json{{"cmd", "head -c 40000 /dev/zero | tr '\\0' 'v' >&2"}});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->starts_with("exit code: 0\n<persisted-output>\nOutput too large (39.1KB). Full output saved to: "))
      << big->substr(0, 120);

  // A command stopped at the limit has no exit code, so -1 is printed, and what it wrote before is
  // kept.
  tool_.set_limit_for_tests(std::chrono::milliseconds(300));
  auto slow = run(json{{"cmd", "echo before; sleep 30"}});
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, "exit code: -1\nbefore\n");
}

}  // namespace
}  // namespace tevra::tools::shell
