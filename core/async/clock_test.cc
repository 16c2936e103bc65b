/*
 * Checks sleeping, cancelling and deadline arithmetic, mostly on a manual clock whose time moves
 * only when a test advances it or turns on auto-advance. The threaded manual-clock tests share one
 * order: start the sleepers, wait until the clock counts them, then advance or cancel, and join
 * before reading results.
 */
#include "core/async/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "core/async/join_thread.h"
#include "core/async/test_watchdog.h"

namespace tevra::async {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AutoAdvanceRunsLongBackOffsInstantly) {
  ManualClock clock;
  clock.set_auto_advance(true);
  const auto start = clock.now();
  const auto wall = clock.system_now();
  CancelToken cancel;
  Sleeper sleeper(clock, cancel);
  // Sleeps run one after another, so 5 × 60 s must show as 300 s on both the steady and the system
  // reading.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(sleeper.sleep_for(60s).has_value());
  }
  EXPECT_EQ(clock.now() - start, 300s);
  EXPECT_EQ(clock.system_now() - wall, 300s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, AdvanceWakesOnlySleepersWhoseDeadlinePassed) {
  ManualClock clock;
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  std::atomic<int> woke_short{0};
  std::atomic<int> woke_long{0};
  JoinThread short_sleeper("test-short", [&] {
    if (clock.sleep_for(5s, cancel)) ++woke_short;
  });
  JoinThread long_sleeper("test-long", [&] {
    if (clock.sleep_for(10s, cancel)) ++woke_long;
  });
  // A thread that reached its sleep after the first advance would count its 5 s from the later
  // time and still be asleep at the check below.
  ASSERT_TRUE(clock.wait_for_sleepers(2));

  clock.advance(4s);
  EXPECT_EQ(clock.sleepers(), 2u);
  // Now 4 + 1 = 5 s have passed, exactly the short deadline, so reaching a deadline counts as
  // passing it. The long sleeper needs the further 5 s below.
  clock.advance(1s);
  short_sleeper.join();
  EXPECT_EQ(woke_short.load(), 1);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(woke_long.load(), 0);

  clock.advance(5s);
  long_sleeper.join();
  EXPECT_EQ(woke_long.load(), 1);
}

TEST(ManualClock, CancelWakesASleeper) {
  ManualClock clock;
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  std::optional<std::expected<void, AsyncError>> result;
  JoinThread sleeper("test-sleep", [&] { result = clock.sleep_for(1h, cancel); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  cancel.cancel();
  // The join makes the thread's write to `result` visible here; the optional has no lock of its
  // own.
  sleeper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::unexpected(AsyncError::kCancelled));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RealClock, SleepsAndHonoursACancelledToken) {
  CancelToken cancel;
  EXPECT_TRUE(real_clock().sleep_for(1ms, cancel).has_value());
  EXPECT_TRUE(real_clock().sleep_for(0s, cancel).has_value());
  cancel.cancel();
  EXPECT_EQ(real_clock().sleep_for(1h, cancel), std::unexpected(AsyncError::kCancelled));
}

TEST(Deadline, AfterSaturatesInsteadOfWrapping) {
  // Adding the largest duration to the current time would overflow, so the deadline is expected to
  // stop at the latest time point.
  Deadline never = real_clock().after(Clock::Duration::max());
  EXPECT_EQ(never.at(), Clock::TimePoint::max());
  EXPECT_FALSE(never.expired());
  CancelToken cancel;
  std::optional<std::expected<void, AsyncError>> result;
  JoinThread sleeper("test-never", [&] { result = real_clock().sleep_for(Clock::Duration::max(), cancel); });
  // This may land before or during the sleep; either order must end in kCancelled.
  cancel.cancel();
  sleeper.join();
  EXPECT_EQ(*result, std::unexpected(AsyncError::kCancelled));
}

TEST(Deadline, ExpiresOnItsOwnClock) {
  ManualClock clock;
  Deadline deadline = clock.after(3s);
  EXPECT_FALSE(deadline.expired());
  EXPECT_EQ(deadline.remaining(), 3s);
  clock.advance(3s);
  EXPECT_TRUE(deadline.expired());
  // One second past the deadline the remainder is 0 s, not -1 s.
  clock.advance(1s);
  EXPECT_EQ(deadline.remaining(), 0s);
}

}  // namespace
}  // namespace tevra::async
