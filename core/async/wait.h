// How a blocking call in core/async waits: WaitScope parks the calling thread until a source,
// the cancel token or the deadline (through its clock) wakes it. select() waits on many sources
// at once; front ends and the agent loop use it to serve several channels from one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/error.h"
#include "core/async/waiter.h"

namespace tevra::async {
namespace detail {

// One blocking call's wait: its Waiter, registered with the cancel token, and the deadline.
// Callers loop: check their condition, then interrupted(), then block().
class WaitScope {
 public:
  WaitScope(const Deadline* deadline, const CancelToken* cancel);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  Waiter& waiter() { return waiter_; }
  // kCancelled or kTimedOut when the wait must end, checked in that order.
  std::optional<AsyncError> interrupted() const;
  // Blocks until woken or the deadline passes; may return early.
  void block();

 private:
  Waiter waiter_;
  const Deadline* deadline_;
  const CancelToken* cancel_;
};

// Keeps a Waiter on a source's list (guarded by that source's mutex) for one scope.
class ListEntry {
 public:
  ListEntry(std::mutex& mu, WaiterList& list, Waiter* waiter) : mu_(mu), list_(list), waiter_(waiter) {
    std::lock_guard lock(mu_);
    list_.add(waiter_);
  }
  ~ListEntry() {
    std::lock_guard lock(mu_);
    list_.remove(waiter_);
  }
  ListEntry(const ListEntry&) = delete;
  ListEntry& operator=(const ListEntry&) = delete;

 private:
  std::mutex& mu_;
  WaiterList& list_;
  Waiter* waiter_;
};

std::expected<std::size_t, AsyncError> select_impl(std::span<const Waitable* const> sources, const Deadline* deadline,
                                                   const CancelToken* cancel);

}  // namespace detail

using Sources = std::initializer_list<std::reference_wrapper<const Waitable>>;

// Waits until one of `sources` is ready (has a value, a change, or has closed) and returns its
// index; the lowest index wins when several are ready, so a caller that needs fairness rotates
// its list. The caller then receives from that source: with several receivers on one channel a
// try_recv may still find it empty, and the caller selects again. kCancelled / kTimedOut when the
// token fires or the deadline passes first (sources already ready win over both). With no
// sources it waits only for the token or the deadline.
std::expected<std::size_t, AsyncError> select(Sources sources);
std::expected<std::size_t, AsyncError> select(Sources sources, const CancelToken& cancel);
std::expected<std::size_t, AsyncError> select(Sources sources, const Deadline& deadline);
std::expected<std::size_t, AsyncError> select(Sources sources, const Deadline& deadline, const CancelToken& cancel);
// The same over a list built at run time.
std::expected<std::size_t, AsyncError> select(std::span<const Waitable* const> sources, const Deadline* deadline,
                                              const CancelToken* cancel);

}  // namespace tevra::async
