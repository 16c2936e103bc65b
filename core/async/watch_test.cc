/*
 * Checks how a watch counts versions, wakes a blocked receiver, closes and times out. Each
 * receiver compares the shared version with the one it last saw, so the tests follow both the
 * value and the version.
 */
#include "core/async/watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/async/join_thread.h"
#include "core/async/test_watchdog.h"

namespace tevra::async {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReadsLatestValueAndTracksWhatEachReceiverHasSeen) {
  auto [tx, rx] = Watch<int>(10);
  EXPECT_EQ(rx.get(), 10);
  EXPECT_FALSE(rx.has_changed());
  tx.send(11);
  tx.modify([](int& v) { v += 1; });
  // The send and the modify each add one to the version, and the value goes from 11 to 12.
  EXPECT_EQ(rx.version(), 2u);
  WatchReceiver<int> other = rx;  // starts with the same seen version
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark_seen(), 12);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(other.has_changed());
  EXPECT_TRUE(other.changed().has_value()) << "an unseen change returns at once";
  EXPECT_FALSE(other.has_changed());
}

TEST(Watch, ChangedWakesAWaiterAndEndsWhenTheLastSenderGoes) {
  ManualClock clock;
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  auto [tx, rx] = Watch<std::uint64_t>(0);
  WatchSender<std::uint64_t> second = tx;

  std::optional<std::expected<void, AsyncError>> result;
  // `rx = rx` gives the thread its own copy, so the change it takes is not marked seen in the
  // outer rx.
  JoinThread waiter("test-watch", [&, rx = rx]() mutable { result = rx.changed(clock.after(1h), cancel); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  second.modify([](std::uint64_t& n) { ++n; });
  waiter.join();
  EXPECT_TRUE(result->has_value());

  second = WatchSender<std::uint64_t>();
  EXPECT_FALSE(rx.is_closed());
  tx.send(7);
  tx = WatchSender<std::uint64_t>();
  EXPECT_TRUE(rx.is_closed());
  // The outer rx has seen version 0 while the watch stands at 2: one changed() takes both changes,
  // and the next finds none and reports kClosed.
  EXPECT_TRUE(rx.changed().has_value()) << "the change made before closing is still delivered";
  EXPECT_EQ(rx.get(), 7u);
  EXPECT_EQ(rx.changed(), std::unexpected(AsyncError::kClosed));
}

TEST(Watch, ConcurrentModifyLosesNoChange) {
  auto [tx, rx] = Watch<std::uint64_t>(0);
  {
    std::vector<JoinThread> bumpers;
    for (int t = 0; t < 4; ++t) {
      bumpers.emplace_back("test-bump", [tx = tx] {
        for (int i = 0; i < 500; ++i) tx.modify([](std::uint64_t& n) { ++n; });
      });
    }
  }
  EXPECT_EQ(rx.get(), 2000u);
  // Four threads with 500 bumps each: a modify() that had to retry still publishes once.
  EXPECT_EQ(rx.version(), 2000u);
}

TEST(Watch, ChangedTimesOutOnTheManualClock) {
  ManualClock clock;
  clock.set_auto_advance(true);
  auto [tx, rx] = Watch<int>(0);
  EXPECT_EQ(rx.changed(clock.after(5s)), std::unexpected(AsyncError::kTimedOut));
  EXPECT_EQ(clock.now().time_since_epoch(), 5s);
}

}  // namespace
}  // namespace tevra::async
