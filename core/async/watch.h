// A single latest value that receivers can read and wait on for changes: the interrupt counter
// the front ends bump, status that a UI polls. Each change bumps a version; each receiver
// remembers the last version it has seen. Closed when the last sender is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/counted_handle.h"
#include "core/async/error.h"
#include "core/async/wait.h"
#include "core/async/waiter.h"

namespace tevra::async {
namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mu;  // lock order: mu -> Waiter
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  bool closed = false;
  WaiterList waiters;
};

// Senders: the last one closes the watch.
struct WatchSenderCount {
  template <class T>
  static void retain(WatchState<T>& s) {
    ++s.senders;
  }
  template <class T>
  static int release(WatchState<T>& s) {
    if (--s.senders == 0) {
      s.closed = true;
      s.waiters.notify_all();
    }
    return 0;
  }
};

}  // namespace detail

// Sets the value. Copies count as further senders; the watch closes when the last one goes.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;

  // Replaces the value and wakes the receivers.
  void send(T value) const {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->value = std::move(value);
    publish_locked();
  }
  // Changes the value as one step (e.g. bumps a counter) without losing a concurrent change:
  // `change` edits a copy outside the watch's lock, and is run again on a fresh copy if another
  // sender got in first, so it must only compute from its argument.
  template <class F>
  void modify(F&& change) const {
    if (!state_) return;
    for (;;) {
      auto [copy, version] = snapshot();
      change(copy);
      std::lock_guard lock(state_->mu);
      if (state_->version == version) {
        state_->value = std::move(copy);
        publish_locked();
        return;
      }
    }
  }

 private:
  template <class U>
  friend struct Watch;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(state_->mu);
    return {state_->value, state_->version};
  }
  void publish_locked() const {
    ++state_->version;
    state_->waiters.notify_all();
  }
  detail::CountedHandle<detail::WatchState<T>, detail::WatchSenderCount> state_;
};

// Reads the value and waits for changes. A copy starts with the same seen version as its source.
// One receiver object belongs to one thread at a time (it keeps its seen version).
template <class T>
class WatchReceiver final : public Waitable {
 public:
  // Detached: reads as closed. get() needs a receiver made by Watch.
  WatchReceiver() = default;

  // The current value.
  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // The current value, marking it seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  std::uint64_t version() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->version;
  }
  // True when the value changed since this receiver last marked it seen.
  bool has_changed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }
  void mark_seen() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Waits for a change not yet seen, then marks it seen. kClosed when the senders are gone and no
  // unseen change is left.
  std::expected<void, AsyncError> changed() { return changed_impl(nullptr, nullptr); }
  std::expected<void, AsyncError> changed(const CancelToken& cancel) { return changed_impl(nullptr, &cancel); }
  std::expected<void, AsyncError> changed(const Deadline& deadline) { return changed_impl(&deadline, nullptr); }
  std::expected<void, AsyncError> changed(const Deadline& deadline, const CancelToken& cancel) {
    return changed_impl(&deadline, &cancel);
  }

  // Waitable: ready when there is an unseen change or the watch is closed.
  bool ready() const override {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->version != seen_ || state_->closed;
  }
  void add_waiter(detail::Waiter* waiter) const override {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->waiters.add(waiter);
  }
  void remove_waiter(detail::Waiter* waiter) const override {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(waiter);
  }

 private:
  template <class U>
  friend struct Watch;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  // nullopt once a change was taken; kClosed / kEmpty otherwise.
  std::optional<AsyncError> take_change() {
    if (!state_) return AsyncError::kClosed;
    std::lock_guard lock(state_->mu);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return std::nullopt;
    }
    return state_->closed ? AsyncError::kClosed : AsyncError::kEmpty;
  }

  std::expected<void, AsyncError> changed_impl(const Deadline* deadline, const CancelToken* cancel) {
    auto first = take_change();
    if (!first) return {};
    if (*first == AsyncError::kClosed) return std::unexpected(AsyncError::kClosed);
    detail::WaitScope scope(deadline, cancel);
    detail::ListEntry entry(state_->mu, state_->waiters, &scope.waiter());
    for (;;) {
      auto result = take_change();
      if (!result) return {};
      if (*result == AsyncError::kClosed) return std::unexpected(AsyncError::kClosed);
      if (auto why = scope.interrupted()) return std::unexpected(*why);
      scope.block();
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// A new watch holding `initial` (version 0, seen by the first receiver):
// `auto [interrupt_tx, interrupt_rx] = Watch<std::uint64_t>(0);`. Make more receivers by copying.
template <class T>
struct Watch {
  explicit Watch(T initial) : Watch(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  WatchSender<T> sender;
  WatchReceiver<T> receiver;

 private:
  explicit Watch(std::shared_ptr<detail::WatchState<T>> state) : sender(state), receiver(state) {}
};

}  // namespace tevra::async
