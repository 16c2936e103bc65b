#include "cli/startup_marks.h"

#include <gtest/gtest.h>

namespace tevra::cli {
namespace {

using std::chrono::milliseconds;

TEST(StartupTimeline, TimesMarksFromTheStartAndThePreviousMark) {
  const StartupClock::time_point t0{};
  std::vector<StartupMark> seen;
  StartupTimeline timeline(t0, [&](const StartupMark& m) { seen.push_back(m); });

  timeline.push("tracing_init", t0 + milliseconds(2));
  timeline.push("secrets_env_loaded", t0 + milliseconds(5));
  timeline.push("cli_parsed", t0 + milliseconds(9));
  EXPECT_TRUE(seen.empty());  // queued marks wait for the report
  timeline.report();
  timeline.report();  // the queue is empty now
  // A direct mark after the report is timed from the last queued instant, not the report's.
  timeline.mark("config_loaded", t0 + milliseconds(20));
  timeline.mark("mcp_ready", t0 + milliseconds(26), 3);
  // An instant before the previous one saturates at zero.
  timeline.mark("late", t0 + milliseconds(25));

  ASSERT_EQ(seen.size(), 6u);
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected{
      {"tracing_init", 2, 2}, {"secrets_env_loaded", 5, 3}, {"cli_parsed", 9, 4},
      {"config_loaded", 20, 11}, {"mcp_ready", 26, 6}, {"late", 25, 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].phase, std::get<0>(expected[i]));
    EXPECT_EQ(seen[i].elapsed_ms, std::get<1>(expected[i]));
    EXPECT_EQ(seen[i].took_ms, std::get<2>(expected[i]));
  }
  EXPECT_EQ(seen[4].count, 3u);
  EXPECT_FALSE(seen[3].count.has_value());
}

TEST(StartupTimeline, FirstDirectMarkTookItsElapsedTime) {
  const StartupClock::time_point t0{};
  std::vector<StartupMark> seen;
  StartupTimeline timeline(t0, [&](const StartupMark& m) { seen.push_back(m); });
  timeline.mark("build_stack_start", t0 + milliseconds(7));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].took_ms, seen[0].elapsed_ms);
}

TEST(StartupMarks, ProcessStartInstantIsSetOnce) {
  const auto first = process_start_instant();
  startup_mark_push("a");
  startup_report();
  startup_mark_with_detail("b", 1);
  EXPECT_EQ(process_start_instant(), first);
}

}  // namespace
}  // namespace tevra::cli
