/*
 * Exercises CancelToken through callback registration, cancelling, child tokens and the release of
 * registrations. The early tests run on one thread and check callback order, downward propagation
 * and reentrancy; the later ones race a cancel against a registration, a reset or a second cancel.
 * Counters shared between threads are atomic and are read after the JoinThreads have ended.
 */
#include "core/async/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/async/join_thread.h"

namespace tevra::async {
namespace {

TEST(CancelToken, CallbacksRunOnceInOrderAndLateOnesRunAtOnce) {
  CancelToken token;
  std::vector<int> order;
  auto first = token.on_cancel([&] { order.push_back(1); });
  auto second = token.on_cancel([&] { order.push_back(2); });
  auto dropped = token.on_cancel([&] { order.push_back(99); });
  dropped.reset();
  EXPECT_FALSE(token.is_cancelled());

  CancelToken copy = token;
  copy.cancel();
  // The copy shares its state with the original, so this second cancel finds the work done and
  // must not run the callbacks again.
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  auto late = token.on_cancel([&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CancelToken, TreeCancelsDownwardOnly) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancelToken, ManyShortLivedChildrenThenCancel) {
  CancelToken root;
  for (int i = 0; i < 1000; ++i) {
    CancelToken turn = root.child();
    (void)turn.child();
  }
  CancelToken kept = root.child().child();  // the middle token is held only through the link
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancelToken, CallbacksMayReenterTheToken) {
  CancelToken token;
  CancelToken other;
  bool inner_ran = false;
  CancelRegistration inner;
  CancelRegistration self;
  self = token.on_cancel([&] {
    token.cancel();                                      // already cancelling: no-op
    inner = token.on_cancel([&] { inner_ran = true; });  // runs at once
    other.cancel();                                      // another token
    // A reset from another thread waits for a running callback. Here the caller is that callback,
    // so waiting would hang the test.
    self.reset();                                        // unregister itself
  });
  token.cancel();
  EXPECT_TRUE(inner_ran);
  EXPECT_TRUE(other.is_cancelled());
}

TEST(CancelToken, ThrowingCallbackDoesNotStopTheOthers) {
  CancelToken token;
  bool ran = false;
  auto bad = token.on_cancel([] { throw std::runtime_error("boom"); });
  auto good = token.on_cancel([&] { ran = true; });
  token.cancel();
  EXPECT_TRUE(ran);
}

TEST(CancelToken, UnregisterWaitsForARunningCallback) {
  CancelToken token;
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  auto registration = token.on_cancel([&] {
    entered = true;
    while (!go) std::this_thread::yield();
    // Keeps the callback busy after go is set, so that a reset which did not wait would probably
    // return before finished turns true.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    finished = true;
  });
  JoinThread canceller("test-cancel", [&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  // Must come before the reset: the callback spins on go and reset waits for the callback, so the
  // opposite order would deadlock.
  go = true;
  registration.reset();
  EXPECT_TRUE(finished) << "reset returned while the callback was still running";
}

TEST(CancelToken, ConcurrentCancelAndRegisterRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    CancelToken root;
    std::atomic<int> calls{0};
    std::vector<CancelRegistration> registrations(64);
    std::vector<JoinThread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back("test-reg", [&, t] {
        // Thread t fills slots t, t + 4, t + 8 and so on (thread 1 takes 1, 5, up to 61). No slot
        // of the presized vector is shared, so the writes need no lock.
        for (int i = t; i < 64; i += 4) registrations[i] = root.child().on_cancel([&] { ++calls; });
      });
    }
    threads.emplace_back("test-cancel", [&] { root.cancel(); });
    // Joins the threads, so the registrations and the cancel are complete before calls is read.
    threads.clear();
    // A registration keeps its child alive; children made after the cancel are born cancelled
    // and run the callback at once, the ones before are cancelled through the tree.
    EXPECT_EQ(calls.load(), 64);
  }
}

TEST(CancelToken, CallbackOfHeldChildRunsExactlyOnceUnderRace) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root;
    CancelToken child = root.child();
    std::atomic<int> calls{0};
    auto registration = child.on_cancel([&] { ++calls; });
    {
      // The callback can be reached through the tree from root or directly on child; whichever
      // cancel comes second must not run it again.
      JoinThread a("test-a", [&] { root.cancel(); });
      JoinThread b("test-b", [&] { child.cancel(); });
    }
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace tevra::async
