// Bounded multi-producer, multi-consumer channels: how tasks hand events, commands and streamed
// bodies to each other (agent events at 64, commands at 32). Sender and Receiver are counted
// handles: the channel closes when the last sender or the last receiver goes away.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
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

// A failed send hands the value back so the caller can log or reroute it.
template <class T>
struct SendError {
  AsyncError error;  // kClosed, kFull (try_send only), kCancelled or kTimedOut
  T value;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

  std::mutex mu;  // lock order: mu -> Waiter
  std::deque<T> queue;
  const std::size_t capacity;
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaiterList recv_waiters;  // woken by a new value or by closing
  WaiterList send_waiters;  // woken by free room or by closing

  void close_locked() {
    closed = true;
    recv_waiters.notify_all();
    send_waiters.notify_all();
  }
};

// Senders: the last one closes the channel.
struct SenderCount {
  template <class T>
  static void retain(ChannelState<T>& s) {
    ++s.senders;
  }
  template <class T>
  static int release(ChannelState<T>& s) {
    if (--s.senders == 0) s.close_locked();
    return 0;
  }
};

// Receivers: the last one closes the channel and takes the queued values, which are destroyed
// outside the lock (a value's destructor may itself touch channels, as a dropped reply sender
// wakes its waiter).
struct ReceiverCount {
  template <class T>
  static void retain(ChannelState<T>& s) {
    ++s.receivers;
  }
  template <class T>
  static std::deque<T> release(ChannelState<T>& s) {
    std::deque<T> orphaned;
    if (--s.receivers == 0) {
      orphaned.swap(s.queue);
      s.close_locked();
    }
    return orphaned;
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side. Copies share the channel and count as further senders; a default-constructed
// or moved-from Sender is detached and every send on it fails with kClosed. The send calls are
// safe to make on one Sender from several threads.
template <class T>
class Sender {
 public:
  Sender() = default;

  // Queues `value`, waiting while the channel is full. kClosed when the channel is closed (or
  // closes while waiting).
  std::expected<void, SendError<T>> send(T value) const { return send_impl(std::move(value), nullptr, nullptr); }
  std::expected<void, SendError<T>> send(T value, const CancelToken& cancel) const {
    return send_impl(std::move(value), nullptr, &cancel);
  }
  std::expected<void, SendError<T>> send(T value, const Deadline& deadline) const {
    return send_impl(std::move(value), &deadline, nullptr);
  }
  std::expected<void, SendError<T>> send(T value, const Deadline& deadline, const CancelToken& cancel) const {
    return send_impl(std::move(value), &deadline, &cancel);
  }
  // Queues `value` only if there is room now: kFull or kClosed otherwise.
  std::expected<void, SendError<T>> try_send(T value) const {
    if (!state_) return std::unexpected(SendError<T>{AsyncError::kClosed, std::move(value)});
    std::lock_guard lock(state_->mu);
    if (state_->closed) return std::unexpected(SendError<T>{AsyncError::kClosed, std::move(value)});
    if (state_->queue.size() >= state_->capacity) {
      return std::unexpected(SendError<T>{AsyncError::kFull, std::move(value)});
    }
    push_locked(std::move(value));
    return {};
  }

  // Takes back every value queued and not yet received, oldest first. For the one sender of a
  // channel that re-owns what the receiving side did not take (the UI's steers at a turn's end): a
  // value is either received or recalled, never both.
  std::deque<T> recall() const {
    std::deque<T> back;
    if (!state_) return back;
    std::lock_guard lock(state_->mu);
    back.swap(state_->queue);
    if (!back.empty()) state_->send_waiters.notify_all();
    return back;
  }

  // Closes the channel for everyone: sends fail from now on, receivers drain what is queued.
  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->close_locked();
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }

 private:
  template <class U>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void push_locked(T&& value) const {
    assert(!state_->closed && state_->queue.size() < state_->capacity);  // every sender checks first
    state_->queue.push_back(std::move(value));
    state_->recv_waiters.notify_all();
  }

  std::expected<void, SendError<T>> send_impl(T&& value, const Deadline* deadline, const CancelToken* cancel) const {
    auto fail = [&](AsyncError e) { return std::unexpected(SendError<T>{e, std::move(value)}); };
    if (!state_) return fail(AsyncError::kClosed);
    auto attempt = [&]() -> std::optional<AsyncError> {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return AsyncError::kClosed;
      if (state_->queue.size() >= state_->capacity) return AsyncError::kFull;
      push_locked(std::move(value));
      return std::nullopt;
    };
    auto first = attempt();
    if (!first) return {};
    if (*first == AsyncError::kClosed) return fail(AsyncError::kClosed);

    detail::WaitScope scope(deadline, cancel);
    detail::ListEntry entry(state_->mu, state_->send_waiters, &scope.waiter());
    for (;;) {
      auto result = attempt();
      if (!result) return {};
      if (*result == AsyncError::kClosed) return fail(AsyncError::kClosed);
      if (auto why = scope.interrupted()) return fail(*why);
      scope.block();
    }
  }

  detail::CountedHandle<detail::ChannelState<T>, detail::SenderCount> state_;
};

// The receiving side. Copies share the channel and count as further receivers (each value goes
// to exactly one of them). A default-constructed or moved-from Receiver reads as closed. When the
// last Receiver goes away, queued values are destroyed and sends fail. The receive calls are safe
// to make on one Receiver from several threads.
template <class T>
class Receiver final : public Waitable {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : Waitable(), state_(other.state_) {}
  Receiver(Receiver&& other) noexcept : Waitable(), state_(std::move(other.state_)) {}
  Receiver& operator=(const Receiver& other) {
    state_ = other.state_;
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    state_ = std::move(other.state_);
    return *this;
  }

  // The next value, waiting while the channel is empty. kClosed once the channel is closed and
  // drained. A value already queued is returned even if the token is cancelled or the deadline
  // has passed.
  std::expected<T, AsyncError> recv() const { return recv_impl(nullptr, nullptr); }
  std::expected<T, AsyncError> recv(const CancelToken& cancel) const { return recv_impl(nullptr, &cancel); }
  std::expected<T, AsyncError> recv(const Deadline& deadline) const { return recv_impl(&deadline, nullptr); }
  std::expected<T, AsyncError> recv(const Deadline& deadline, const CancelToken& cancel) const {
    return recv_impl(&deadline, &cancel);
  }
  // The next value if one is queued: kEmpty or kClosed otherwise.
  std::expected<T, AsyncError> try_recv() const {
    if (!state_) return std::unexpected(AsyncError::kClosed);
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }

  // Closes the channel for everyone: sends fail from now on, receivers drain what is queued.
  void close() const {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->close_locked();
  }
  // True once no send can succeed (values may still be queued).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

  // Waitable: ready when a value is queued or the channel is closed.
  bool ready() const override {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->queue.empty() || state_->closed;
  }
  void add_waiter(detail::Waiter* waiter) const override {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->recv_waiters.add(waiter);
  }
  void remove_waiter(detail::Waiter* waiter) const override {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->recv_waiters.remove(waiter);
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, AsyncError> pop_locked() const {
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->send_waiters.notify_all();
      return value;
    }
    return std::unexpected(state_->closed ? AsyncError::kClosed : AsyncError::kEmpty);
  }

  std::expected<T, AsyncError> recv_impl(const Deadline* deadline, const CancelToken* cancel) const {
    if (!state_) return std::unexpected(AsyncError::kClosed);
    auto first = try_recv();
    if (first || first.error() == AsyncError::kClosed) return first;

    detail::WaitScope scope(deadline, cancel);
    detail::ListEntry entry(state_->mu, state_->recv_waiters, &scope.waiter());
    for (;;) {
      auto result = try_recv();
      if (result || result.error() == AsyncError::kClosed) return result;
      if (auto why = scope.interrupted()) return std::unexpected(*why);
      scope.block();
    }
  }

  detail::CountedHandle<detail::ChannelState<T>, detail::ReceiverCount> state_;
};

// A new channel holding at most `capacity` values (a capacity of 0 is taken as 1). Take the two
// ends apart: `auto [tx, rx] = Channel<Event>(64);`.
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity) : Channel(std::make_shared<detail::ChannelState<T>>(capacity)) {}

  Sender<T> sender;
  Receiver<T> receiver;

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState<T>> state) : sender(state), receiver(state) {}
};

}  // namespace tevra::async
