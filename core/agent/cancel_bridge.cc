/*
 * Turns an agent shutdown or a user interrupt into the cancellation of one operation. Each bridge
 * owns a thread that waits on both sources; the destructor joins it, ending a wait that saw
 * neither, so a bridge should live as long as its operation.
 */
#include "core/agent/cancel_bridge.h"

#include <array>

#include "core/async/wait.h"
#include "core/base/ids.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::agent {

TurnCancelBridge::TurnCancelBridge(async::CancelToken shutdown, async::WatchReceiver<std::uint64_t> interrupt,
                                   async::CancelToken operation, bool log_lines) {
  thread_ = async::JoinThread(
      "cancel-bridge", async::CancelToken(),
      [shutdown = std::move(shutdown), interrupt = std::move(interrupt), operation = std::move(operation), log_lines,
       fired = fired_](const async::CancelToken& stop) mutable {
        // Neither source is favoured: the order is drawn at random for the wait.
        std::array<std::uint8_t, 1> coin{};
        base::fill_random(coin);
        const bool interrupt_first = (coin[0] & 1) != 0;
        auto which = interrupt_first ? async::select({interrupt, shutdown}, stop)
                                     : async::select({shutdown, interrupt}, stop);
        if (!which) return;  // the operation ended first
        // The index counts positions in the drawn order: with the shutdown listed first, index 1
        // gives false == false, an interrupt, and index 0 a shutdown.
        const bool is_interrupt = (*which == 0) == interrupt_first;
        if (!is_interrupt) {
          if (log_lines) TEVRA_DEBUG(log::targets::kCoreAgent, "agent: turn-level cancel observed via shutdown");
        } else {
          if (!interrupt.has_changed()) return;  // the signal closed: its sender is gone
          interrupt.mark_seen();
          if (log_lines) TEVRA_DEBUG(log::targets::kCoreAgent, "agent: turn-level cancel observed");
        }
        // Cancelled before the flag is set, so fired() never reports a cancellation still to come.
        operation.cancel();
        fired->store(true);
      },
      async::Launch::kParked);
}

TurnCancelBridge::~TurnCancelBridge() { thread_.join(); }

}  // namespace tevra::agent
