// Cooperative cancellation as a tree of tokens: cancelling a token cancels all its children.
// Agent tasks, turns, tool calls and every blocking wait in core/async take one; copies share state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/async/waiter.h"

namespace tevra::async {

namespace detail {
struct CancelState;
}

// Keeps an on_cancel callback registered; destroying it unregisters the callback. If the callback
// is running on another thread at that moment, the destructor waits for it to finish, so whatever
// the callback uses may be freed right after. (From inside the callback itself it does not wait.)
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now (the same as destruction).
  void reset();

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id);

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancelToken final : public Waitable {
 public:
  // A new root token, not cancelled.
  CancelToken();
  // Copy-only on purpose: a moved-from token would be a token that is neither cancelled nor
  // cancellable, so a "move" copies.
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  // A token cancelled when this one is (at once if this one already is); cancelling the child
  // leaves this one alone.
  [[nodiscard]] CancelToken child() const;

  // Cancels this token and its children, then runs the callbacks on this thread. Idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled: at once (on this thread) if it already is.
  // Callbacks run outside the token's lock, so they may register, cancel or unregister freely.
  // An exception from a callback is caught and dropped. Keep the handle alive as long as the
  // callback should stay registered.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // True when both handles share one token.
  bool same_token(const CancelToken& other) const { return state_ == other.state_; }

  // Waitable: ready once cancelled.
  bool ready() const override { return is_cancelled(); }
  void add_waiter(detail::Waiter* waiter) const override;
  void remove_waiter(detail::Waiter* waiter) const override;

 private:
  static void cancel_state(const std::shared_ptr<detail::CancelState>& state);

  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace tevra::async
