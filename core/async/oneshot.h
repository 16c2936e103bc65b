// A single reply from one task to another: permission answers, picker decisions, blocking-pool
// results. A sender that goes away without sending reads as kDropped at the receiver ("no answer").
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/error.h"
#include "core/async/wait.h"
#include "core/async/waiter.h"

namespace tevra::async {
namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;  // lock order: mu -> Waiter
  std::optional<T> value;
  bool sent = false;           // a value was sent (it may since have been taken)
  bool sender_gone = false;    // the sender is gone, with or without sending
  bool receiver_gone = false;  // nobody will ever read a value
  WaiterList waiters;
};

}  // namespace detail

// The sending half; move-only. Destroying it unsent wakes the receiver with kDropped.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the reply; the sender is used up either way. Hands `value` back when the receiver is
  // already gone (or this sender is detached).
  std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    state->sender_gone = true;
    if (state->receiver_gone) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    state->sent = true;
    state->waiters.notify_all();
    return {};
  }

  // True when a reply can no longer be read (the receiver is gone or this sender is used up).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend struct OneShot;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_gone = true;
    state_->waiters.notify_all();
    // Unlock before the reference goes, so the state (and its mutex) outlive the lock.
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half; move-only. The reply can be taken once: afterwards reads give kClosed.
template <class T>
class OneShotReceiver final : public Waitable {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&& other) noexcept : Waitable(), state_(std::move(other.state_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Waits for the reply: kDropped if the sender went away without sending, kClosed if the reply
  // was already taken. A reply already there wins over a fired token or a passed deadline.
  std::expected<T, AsyncError> recv() { return recv_impl(nullptr, nullptr); }
  std::expected<T, AsyncError> recv(const CancelToken& cancel) { return recv_impl(nullptr, &cancel); }
  std::expected<T, AsyncError> recv(const Deadline& deadline) { return recv_impl(&deadline, nullptr); }
  std::expected<T, AsyncError> recv(const Deadline& deadline, const CancelToken& cancel) {
    return recv_impl(&deadline, &cancel);
  }
  // The reply if it is there: kEmpty while the sender may still send.
  std::expected<T, AsyncError> try_recv() {
    if (!state_) return std::unexpected(AsyncError::kClosed);
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    if (state_->sent) return std::unexpected(AsyncError::kClosed);
    if (state_->sender_gone) return std::unexpected(AsyncError::kDropped);
    return std::unexpected(AsyncError::kEmpty);
  }

  // Waitable: ready once the reply is there or can never come.
  bool ready() const override {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->value.has_value() || state_->sender_gone;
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
  friend struct OneShot;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::optional<T> unread;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      unread.swap(state_->value);
    }
    state_.reset();
    // `unread` is destroyed outside the lock.
  }

  std::expected<T, AsyncError> recv_impl(const Deadline* deadline, const CancelToken* cancel) {
    auto first = try_recv();
    if (first || first.error() != AsyncError::kEmpty) return first;
    detail::WaitScope scope(deadline, cancel);
    detail::ListEntry entry(state_->mu, state_->waiters, &scope.waiter());
    for (;;) {
      auto result = try_recv();
      if (result || result.error() != AsyncError::kEmpty) return result;
      if (auto why = scope.interrupted()) return std::unexpected(*why);
      scope.block();
    }
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A new reply slot: `auto [reply_tx, reply_rx] = OneShot<Decision>();`.
template <class T>
struct OneShot {
  OneShot() : OneShot(std::make_shared<detail::OneShotState<T>>()) {}

  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;

 private:
  explicit OneShot(std::shared_ptr<detail::OneShotState<T>> state) : sender(state), receiver(state) {}
};

}  // namespace tevra::async
