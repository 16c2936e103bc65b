/*
 * Checks the bounded channel from both ends: order, capacity, recall, closing, blocking and
 * delivery under contention. The blocking tests park a thread in send or recv with a deadline on a
 * ManualClock, wait until the clock counts it as a sleeper, and only then cause the event that
 * should wake it. The thread stores its outcome in an optional that is read after the join. The
 * last test drops its own handles so that the channel closes once the producers finish.
 */
#include "core/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/join_thread.h"
#include "core/async/oneshot.h"
#include "core/async/test_watchdog.h"

namespace tevra::async {
namespace {

using namespace std::chrono_literals;

TEST(Channel, FifoWithTryCallsAtTheEdges) {
  auto [tx, rx] = Channel<std::string>(2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(AsyncError::kEmpty));
  ASSERT_TRUE(tx.send("a").has_value());
  ASSERT_TRUE(tx.try_send("b").has_value());
  auto full = tx.try_send("c");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().error, AsyncError::kFull);
  EXPECT_EQ(full.error().value, "c") << "a refused value comes back";
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.try_recv(), "b");
}

TEST(Channel, CapacityZeroHoldsOne) {
  // ChannelState raises the capacity to 1. With a real 0, an empty queue would already count as
  // full and no send could succeed.
  auto [tx, rx] = Channel<int>(0);
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(tx.try_send(2).error().error, AsyncError::kFull);
}

TEST(Channel, MoveOnlyValues) {
  // A unique_ptr makes this a compile-time check too: a copy anywhere on the path from send to
  // recv would not build.
  auto [tx, rx] = Channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(7)).has_value());
  auto got = rx.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
}

// A sender takes back what is queued, oldest first, and room opens for a blocked send; with a
// receiver taking at the same time each value is received or recalled, never both, and what was
// received is the front of what was sent.
TEST(Channel, RecallTakesBackWhatNobodyReceived) {
  {
    auto [tx, rx] = Channel<int>(3);
    EXPECT_TRUE(tx.recall().empty());
    for (int i : {1, 2, 3}) ASSERT_TRUE(tx.try_send(i).has_value());
    EXPECT_EQ(rx.try_recv(), 1);
    const std::deque<int> back = tx.recall();
    EXPECT_EQ(back, (std::deque<int>{2, 3}));
    EXPECT_EQ(rx.try_recv(), std::unexpected(AsyncError::kEmpty));
    EXPECT_TRUE(tx.try_send(4).has_value()) << "the recalled values left room";
  }
  constexpr int kRounds = 200;
  constexpr int kPerRound = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = Channel<int>(kPerRound);
    for (int i = 0; i < kPerRound; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    std::vector<int> received;
    std::deque<int> back;
    {
      // The thread holds its own Receiver copy. Its loop ends at kEmpty, whether it drained the
      // queue itself or recall emptied it first.
      JoinThread taker("test-taker", [&, rx = rx] {
        while (auto v = rx.try_recv()) received.push_back(*v);
      });
      // recall swaps out the whole queue under the channel's lock, so it cuts the sequence at one
      // point: if the taker got 0, 1 and 2, back holds 3 to 7.
      back = tx.recall();
    }
    // The two parts are joined without sorting, so the comparison with sent checks order as well
    // as loss and duplication.
    std::vector<int> all = received;
    all.insert(all.end(), back.begin(), back.end());
    std::vector<int> sent(kPerRound);
    for (int i = 0; i < kPerRound; ++i) sent[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(all, sent) << "round " << round;
  }
}

// Every way a channel can close: senders fail at once, receivers drain and then read kClosed.
TEST(Channel, CloseFromEitherSide) {
  enum class How { kSenderClose, kReceiverClose, kLastSenderDropped };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"sender close", How::kSenderClose},
      {"receiver close", How::kReceiverClose},
      {"last sender dropped", How::kLastSenderDropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = Channel<int>(4);
    Sender<int> other_tx = tx;
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(other_tx.send(2).has_value());
    switch (c.how) {
      case How::kSenderClose: other_tx.close(); break;
      case How::kReceiverClose: rx.close(); break;
      case How::kLastSenderDropped:
        // Assigning a detached Sender gives up this handle's count. Senders go from 2 to 1 here,
        // and to 0 with other_tx below, which closes the channel.
        tx = Sender<int>();
        EXPECT_FALSE(rx.is_closed()) << "one sender is still alive";
        other_tx = Sender<int>();
        break;
    }
    EXPECT_TRUE(rx.is_closed());
    // In the dropped case tx is detached, so a failed send would say nothing about the channel
    // under test.
    if (c.how != How::kLastSenderDropped) {
      auto refused = tx.send(3);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().error, AsyncError::kClosed);
      EXPECT_EQ(refused.error().value, 3);
      EXPECT_EQ(tx.try_send(4).error().error, AsyncError::kClosed);
    }
    // Closing leaves the queue alone, and pop_locked looks at closed only when the queue is empty,
    // so 1 and 2 come out before kClosed.
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.recv(), std::unexpected(AsyncError::kClosed));
    EXPECT_EQ(rx.try_recv(), std::unexpected(AsyncError::kClosed));
  }
}

TEST(Channel, LastReceiverDroppedFailsSendsAndDropsQueuedReplies) {
  auto [tx, rx] = Channel<OneShotSender<int>>(4);
  auto [reply_tx, reply_rx] = OneShot<int>();
  ASSERT_TRUE(tx.send(std::move(reply_tx)).has_value());
  Receiver<OneShotSender<int>> copy = rx;
  rx = Receiver<OneShotSender<int>>();
  EXPECT_FALSE(tx.is_closed()) << "a copy of the receiver is still alive";
  copy = Receiver<OneShotSender<int>>();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(OneShotSender<int>()).error().error, AsyncError::kClosed);
  // The queued responder was destroyed with the channel's contents, so its waiter hears "dropped".
  EXPECT_EQ(reply_rx.try_recv(), std::unexpected(AsyncError::kDropped));
}

TEST(Channel, DetachedHandlesReadAsClosed) {
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_EQ(tx.send(1).error().error, AsyncError::kClosed);
  EXPECT_EQ(rx.recv(), std::unexpected(AsyncError::kClosed));
  // Ready means that recv would return at once, here with kClosed, not that a value is there.
  EXPECT_TRUE(rx.ready());
}

TEST(Channel, BlockedSenderAndReceiverWakeOnCloseCancelAndRoom) {
  ManualClock clock;  // used only to learn that a thread is parked; it never advances
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  // The deadline is there to route the wait through ManualClock, which lists it as a timer that
  // wait_for_sleepers can count.
  auto far = clock.after(24h);

  {  // a full channel: the receiver closes it under a blocked sender, which gets its value back
    auto [tx, rx] = Channel<int>(1);
    ASSERT_TRUE(tx.send(1).has_value());
    std::optional<std::expected<void, SendError<int>>> sent;
    JoinThread sender("test-send", [&] { sent = tx.send(2, far, cancel); });
    // A counted sleeper has already found the queue full and joined send_waiters, so the close
    // below hits a blocked send and not one that has yet to start.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    rx.close();
    sender.join();
    ASSERT_FALSE(sent->has_value());
    EXPECT_EQ(sent->error().error, AsyncError::kClosed);
    EXPECT_EQ(sent->error().value, 2);
  }
  {  // room appears: the blocked send completes
    auto [tx, rx] = Channel<int>(1);
    ASSERT_TRUE(tx.send(1).has_value());
    std::optional<std::expected<void, SendError<int>>> sent;
    JoinThread sender("test-send", [&] { sent = tx.send(2, far, cancel); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Taking 1 frees the only slot and notifies send_waiters; the sender then retries and queues
    // 2.
    EXPECT_EQ(rx.recv(), 1);
    sender.join();
    EXPECT_TRUE(sent->has_value());
    EXPECT_EQ(rx.recv(), 2);
  }
  {  // cancel wakes a blocked send and a blocked recv
    // Cancelling a child ends these two calls without firing the outer token.
    CancelToken op = cancel.child();
    auto [full_tx, full_rx] = Channel<int>(1);
    auto [empty_tx, empty_rx] = Channel<int>(1);
    ASSERT_TRUE(full_tx.send(1).has_value());
    std::optional<std::expected<void, SendError<int>>> sent;
    std::optional<std::expected<int, AsyncError>> got;
    JoinThread sender("test-send", [&] { sent = full_tx.send(2, far, op); });
    JoinThread receiver("test-recv", [&] { got = empty_rx.recv(far, op); });
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    op.cancel();
    sender.join();
    receiver.join();
    EXPECT_EQ(sent->error().error, AsyncError::kCancelled);
    EXPECT_EQ(sent->error().value, 2);
    EXPECT_EQ(*got, std::unexpected(AsyncError::kCancelled));
    EXPECT_EQ(full_rx.try_recv(), 1) << "a cancelled send leaves the queue as it was";
  }
}

TEST(Channel, ManualClockDrivesRecvDeadlines) {
  ManualClock clock;
  CancelToken cancel;
  TestWatchdog watchdog(cancel, &clock);
  auto [tx, rx] = Channel<int>(1);

  std::optional<std::expected<int, AsyncError>> got;
  // The deadline is computed inside the thread, so the clock must not move until the sleeper is
  // counted; that fixes it at 5s.
  JoinThread first("test-recv", [&] { got = rx.recv(clock.after(5s), cancel); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  EXPECT_EQ(clock.sleepers(), 1u) << "woken before its deadline";
  ASSERT_TRUE(tx.send(42).has_value());
  first.join();
  EXPECT_EQ(*got, 42);

  got.reset();
  // The clock stands at 4s, so this deadline is 9s. Advancing by 5s lands exactly on it, and a
  // deadline equal to the current time counts as due.
  JoinThread second("test-recv", [&] { got = rx.recv(clock.after(5s), cancel); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  second.join();
  EXPECT_EQ(*got, std::unexpected(AsyncError::kTimedOut));

  // A value already queued wins over an expired deadline or a fired token.
  ASSERT_TRUE(tx.send(1).has_value());
  CancelToken fired;
  fired.cancel();
  // recv_impl tries the queue before it looks at the deadline or the token, so 1 is returned. The
  // next call finds the queue empty and reports the cancel.
  EXPECT_EQ(rx.recv(clock.after(0s), fired), 1);
  EXPECT_EQ(rx.recv(fired), std::unexpected(AsyncError::kCancelled));
}

TEST(Channel, ManyProducersManyConsumersDeliverEachValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 2000;
  // Four slots for 4 * 2000 = 8000 values keep the queue often full or empty, so both sides have
  // to wait or retry.
  auto [tx, rx] = Channel<int>(4);
  CancelToken cancel;
  TestWatchdog watchdog(cancel);
  std::vector<std::vector<int>> received(kConsumers);
  {
    std::vector<JoinThread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      // Each consumer appends only to received[c], so the vectors need no lock. The loop ends when
      // recv fails, normally with kClosed after the drain.
      threads.emplace_back("test-consumer", [&, c, rx = rx] {
        while (auto v = rx.recv(cancel)) received[c].push_back(*v);
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back("test-producer", [&, p, tx = tx] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Alternate the blocking and the non-blocking paths.
          if (i % 2 == 0) {
            // The value encodes its producer: producer 3 sends 6000 to 7999, and dividing by
            // kPerProducer gives back 3.
            ASSERT_TRUE(tx.send(p * kPerProducer + i, cancel).has_value());
          } else {
            auto value = p * kPerProducer + i;
            for (;;) {
              auto r = tx.try_send(value);
              if (r) break;
              ASSERT_EQ(r.error().error, AsyncError::kFull);
              value = r.error().value;
              std::this_thread::yield();
            }
          }
        }
      });
    }
    // This must happen before the block ends, where the threads are joined: while tx still counted
    // as a sender, the channel would stay open and the consumers would wait on.
    tx = Sender<int>();  // producers hold the remaining senders; the channel closes after them
    rx = Receiver<int>();
  }
  std::multiset<int> all;
  for (const auto& per : received) {
    all.insert(per.begin(), per.end());
    // One consumer sees each producer's values in the order they were sent.
    std::vector<int> last(kProducers, -1);
    // last starts at -1 so that value 0, the first from producer 0, passes the strict comparison.
    for (int v : per) {
      EXPECT_LT(last[v / kPerProducer], v);
      last[v / kPerProducer] = v;
    }
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  int expected = 0;
  // A multiset iterates in ascending order and keeps duplicates, so counting up from 0 exposes
  // both a repeated and a missing value.
  for (int v : all) EXPECT_EQ(v, expected++);
}

}  // namespace
}  // namespace tevra::async
