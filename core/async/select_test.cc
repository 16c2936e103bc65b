/*
 * Exercises select() over channels, replies, watches, tokens and pool jobs: which index it
 * returns, what wakes it and how it ends. Where a blocked call is tested, select() runs on a
 * second thread with a ManualClock deadline, and wait_for_sleepers(1) holds the main thread back
 * until that call has parked. A TestWatchdog releases the threads if a wake-up never comes.
 */
#include "core/async/wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/async/join_thread.h"
#include "core/async/oneshot.h"
#include "core/async/test_watchdog.h"
#include "core/async/watch.h"

namespace tevra::async {
namespace {

using namespace std::chrono_literals;

TEST(Select, ReturnsTheReadySourceLowestIndexFirst) {
  auto [a_tx, a_rx] = Channel<int>(1);
  auto [b_tx, b_rx] = Channel<int>(1);
  auto [c_tx, c_rx] = Channel<int>(1);
  CancelToken cancel;
  ASSERT_TRUE(c_tx.send(3).has_value());
  EXPECT_EQ(select({a_rx, b_rx, c_rx}, cancel), 2u);
  ASSERT_TRUE(b_tx.send(2).has_value());
  EXPECT_EQ(select({a_rx, b_rx, c_rx}, cancel), 1u);
  a_tx.close();
  EXPECT_EQ(select({a_rx, b_rx, c_rx}, cancel), 0u) << "a closed channel is ready: its recv ends";
  EXPECT_EQ(a_rx.try_recv(), std::unexpected(AsyncError::kClosed));
  cancel.cancel();
  // b still holds the 2 sent above, because select() reports an index and takes nothing from the
  // source.
  EXPECT_EQ(select({b_rx}, cancel), 0u) << "a ready source wins over a fired token";
}

TEST(Select, WakesOnAnyKindOfSource) {
  ManualClock clock;
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  struct Case {
    const char* name;
    std::size_t expected_index;
  };
  const Case cases[] = {{"channel value", 0}, {"reply", 1}, {"watch change", 2}, {"token", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ch_tx, ch_rx] = Channel<int>(1);
    auto [reply_tx, reply_rx] = OneShot<int>();
    auto [watch_tx, watch_rx] = Watch<int>(0);
    CancelToken shutdown = cancel.child();
    std::optional<std::expected<std::size_t, AsyncError>> picked;
    JoinThread waiter("test-select", [&] {
      // The one-hour deadline makes the parked call visible as a sleeper on the manual clock; only
      // the watchdog would ever move that clock here.
      picked = select({ch_rx, reply_rx, watch_rx, shutdown}, clock.after(1h), cancel);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    switch (c.expected_index) {
      case 0: ASSERT_TRUE(ch_tx.send(1).has_value()); break;
      case 1: ASSERT_TRUE(reply_tx.send(1).has_value()); break;
      case 2: watch_tx.send(1); break;
      case 3: shutdown.cancel(); break;
    }
    // The join orders the waiter's write to `picked` before the read below.
    waiter.join();
    EXPECT_EQ(*picked, c.expected_index);
  }
}

TEST(Select, EndsOnDeadlineOrCancel) {
  ManualClock clock;
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  auto [tx, rx] = Channel<int>(1);
  auto [reply_tx, reply_rx] = OneShot<int>();

  std::optional<std::expected<std::size_t, AsyncError>> picked;
  JoinThread timed("test-select", [&] { picked = select({rx, reply_rx}, clock.after(10s), cancel); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  timed.join();
  EXPECT_EQ(*picked, std::unexpected(AsyncError::kTimedOut));

  CancelToken op = cancel.child();
  // The clock has already moved on by 10 s, so this deadline lies another 10 s ahead and only the
  // token can end the wait.
  JoinThread cancelled("test-select", [&] { picked = select({rx, reply_rx}, clock.after(10s), op); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  op.cancel();
  cancelled.join();
  EXPECT_EQ(*picked, std::unexpected(AsyncError::kCancelled));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Select, OneConsumerServesSeveralProducersUntilAllClose) {
  constexpr int kChannels = 3;
  constexpr int kPerChannel = 1500;
  CancelToken cancel;
  TestWatchdog watchdog(cancel);
  std::vector<Receiver<int>> receivers;
  std::vector<JoinThread> producers;
  for (int i = 0; i < kChannels; ++i) {
    auto [tx, rx] = Channel<int>(2);
    receivers.push_back(std::move(rx));
    // Each producer owns its channel's only sender, so the channel closes when that sender is
    // destroyed. The loop below needs this to end.
    producers.emplace_back("test-producer", [i, tx = std::move(tx), cancel] {
      for (int n = 0; n < kPerChannel; ++n) {
        if (!tx.send(i * kPerChannel + n, cancel)) return;
      }
    });
  }
  std::vector<int> counts(kChannels, 0);
  std::vector<const Waitable*> open;
  // Taken only once `receivers` is complete, since a later push_back could move the elements and
  // leave these pointers dangling.
  for (auto& rx : receivers) open.push_back(&rx);
  // Maps a position in `open` to its channel number, so both lists must be erased at the same
  // position. Once channel 1 is gone it holds {0, 2}, and a picked 1 means receiver 2.
  std::vector<std::size_t> index_of(kChannels);
  for (int i = 0; i < kChannels; ++i) index_of[i] = i;
  while (!open.empty()) {
    auto picked = select(open, nullptr, &cancel);
    ASSERT_TRUE(picked.has_value());
    auto got = receivers[index_of[*picked]].try_recv();
    if (got) {
      // Channel i sends i * 1500 up to i * 1500 + 1499, so the division gives back i: 3200 / 1500
      // is 2.
      ASSERT_EQ(*got / kPerChannel, static_cast<int>(index_of[*picked]));
      ++counts[index_of[*picked]];
    } else if (got.error() == AsyncError::kClosed) {
      open.erase(open.begin() + *picked);
      index_of.erase(index_of.begin() + *picked);
    }
  }
  for (int i = 0; i < kChannels; ++i) EXPECT_EQ(counts[i], kPerChannel);
}

TEST(Select, OverPoolJobs) {
  BlockingPool pool(2, "test-pool");
  auto slow = pool.submit([](const CancelToken& stop) {
    while (!stop.is_cancelled()) std::this_thread::yield();
    return 1;
  });
  auto fast = pool.submit([] { return 2; });
  CancelToken cancel;
  TestWatchdog watchdog(cancel);
  EXPECT_EQ(select({slow, fast}, cancel), 1u);
  EXPECT_EQ(fast.wait(), 2);
  // The slow job spins until its stop token fires, so without this the wait below would not
  // return.
  pool.shutdown_now();
  EXPECT_EQ(slow.wait(), 1);
}

}  // namespace
}  // namespace tevra::async
