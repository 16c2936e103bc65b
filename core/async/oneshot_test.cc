/*
 * Follows a one-shot slot through its outcomes: delivered, already taken, sender gone, receiver
 * gone, timed out and cancelled. Most tests use both halves on one thread, since a send or a drop
 * never waits for the other side; the dropped-sender test blocks a receiver on a second thread.
 */
#include "core/async/oneshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/async/join_thread.h"
#include "core/async/test_watchdog.h"

namespace tevra::async {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOnceThenReadsClosed) {
  auto [tx, rx] = OneShot<std::string>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(AsyncError::kEmpty));
  EXPECT_FALSE(tx.is_closed());
  ASSERT_TRUE(tx.send("yes").has_value());
  EXPECT_EQ(rx.recv(), "yes");
  // Taking the value leaves `sent` set, which is why a second read gives kClosed and not kDropped.
  EXPECT_EQ(rx.recv(), std::unexpected(AsyncError::kClosed));
}

TEST(OneShot, SenderDroppedWithoutSendingReadsAsDropped) {
  ManualClock clock;
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  auto [tx, rx] = OneShot<int>();
  std::optional<std::expected<int, AsyncError>> got;
  JoinThread waiter("test-reply", [&, rx = std::move(rx)]() mutable { got = rx.recv(clock.after(1h), cancel); });
  // Once the clock counts a sleeper, the receiver is blocked inside recv, so the drop below has to
  // wake it instead of being found by its first look.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  { auto gone = std::move(tx); }
  waiter.join();
  EXPECT_EQ(*got, std::unexpected(AsyncError::kDropped));
}

TEST(OneShot, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = OneShot<std::string>();
  // Assigning a detached receiver drops the old one, which marks the slot's receiver as gone.
  rx = OneShotReceiver<std::string>();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send("late");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "late");
}

TEST(OneShot, WaitEndsOnDeadlineOrCancel) {
  ManualClock clock;
  clock.set_auto_advance(true);
  auto [tx, rx] = OneShot<int>();
  // Auto-advance carries the clock over the 30 s, so no real time is spent. A timed-out wait
  // leaves the slot usable, as the later send shows.
  EXPECT_EQ(rx.recv(clock.after(30s)), std::unexpected(AsyncError::kTimedOut));
  CancelToken cancel;
  cancel.cancel();
  EXPECT_EQ(rx.recv(cancel), std::unexpected(AsyncError::kCancelled));
  ASSERT_TRUE(tx.send(5).has_value());
  // recv looks at the slot before the token, so the same fired token that ended the last wait
  // doesn't hide the 5.
  EXPECT_EQ(rx.recv(cancel), 5) << "a reply already there wins";
}

}  // namespace
}  // namespace tevra::async
