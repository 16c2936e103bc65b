#include "core/agent/cancel_bridge.h"

#include <gtest/gtest.h>

#include "core/async/clock.h"

namespace tevra::agent {
namespace {

bool wait_cancelled(const async::CancelToken& t) {
  auto r = async::select({}, async::real_clock().after(std::chrono::seconds(20)), t);
  return !r && r.error() == async::AsyncError::kCancelled;
}

TEST(TurnCancelBridge, InterruptCancelsTheOperation) {
  auto watch = async::Watch<std::uint64_t>(0);
  async::CancelToken shutdown, op;
  TurnCancelBridge bridge(shutdown, watch.receiver, op, true);
  watch.sender.modify([](std::uint64_t& n) { ++n; });
  EXPECT_TRUE(wait_cancelled(op));
  EXPECT_FALSE(shutdown.is_cancelled());
}

TEST(TurnCancelBridge, ShutdownCancelsTheOperation) {
  auto watch = async::Watch<std::uint64_t>(0);
  async::CancelToken shutdown, op;
  TurnCancelBridge bridge(shutdown, watch.receiver, op, false);
  shutdown.cancel();
  EXPECT_TRUE(wait_cancelled(op));
}

TEST(TurnCancelBridge, ClosedInterruptEndsWithoutCancelling) {
  async::CancelToken shutdown, op;
  {
    auto watch = async::Watch<std::uint64_t>(0);
    async::WatchReceiver<std::uint64_t> rx = watch.receiver;
    TurnCancelBridge bridge(shutdown, rx, op, false);
    watch.sender = {};  // the front end dropped its sender
    // The destructor joins; the bridge must already be on its way out, not waiting.
  }
  EXPECT_FALSE(op.is_cancelled());
}

TEST(TurnCancelBridge, StopsWhenTheOperationEnds) {
  auto watch = async::Watch<std::uint64_t>(0);
  async::CancelToken shutdown, op;
  { TurnCancelBridge bridge(shutdown, watch.receiver, op, false); }
  EXPECT_FALSE(op.is_cancelled());
  // A later interrupt or shutdown no longer reaches the finished operation.
  watch.sender.modify([](std::uint64_t& n) { ++n; });
  shutdown.cancel();
  EXPECT_FALSE(op.is_cancelled());
}

}  // namespace
}  // namespace tevra::agent
