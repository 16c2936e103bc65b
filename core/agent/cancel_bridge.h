// Detached helpers of the agent loop and the turn driver that run beside an operation: the
// cancellation bridge that turns an agent shutdown or a user interrupt into the cancellation of
// the operation in progress. A bridge stops when its operation ends, so no waiting bridge is
// left behind as a blocked thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/async/cancel_token.h"
#include "core/async/join_thread.h"
#include "core/async/watch.h"

namespace tevra::agent {

class TurnCancelBridge {
 public:
  // Starts waiting for whichever comes first: `shutdown` cancelled or a change of `interrupt` that
  // the receiver has not seen; either cancels `operation`. A closed interrupt signal ends the
  // bridge without cancelling. `log_lines`: the turn driver's instance logs what it saw.
  TurnCancelBridge(async::CancelToken shutdown, async::WatchReceiver<std::uint64_t> interrupt,
                   async::CancelToken operation, bool log_lines);
  // The operation has ended: stops the bridge if it is still waiting, and joins it.
  ~TurnCancelBridge();
  TurnCancelBridge(const TurnCancelBridge&) = delete;
  TurnCancelBridge& operator=(const TurnCancelBridge&) = delete;

  // True once the bridge has cancelled the operation.
  bool fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
  async::JoinThread thread_;
};

}  // namespace tevra::agent
