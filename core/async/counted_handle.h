// The copy and move rules the channel and watch handles share: a handle on a shared state that
// counts its live copies in that state (under the state's mutex), so the state can close when the
// last sender or receiver goes. A default-constructed or moved-from handle is detached.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tevra::async::detail {

// `Policy::retain(State&)` runs when a handle is made or copied, `Policy::release(State&)` when
// one goes; both under `State::mu`. What release returns is destroyed after the lock is dropped,
// so values whose destructors touch other channels never run under it.
template <class State, class Policy>
class CountedHandle {
 public:
  CountedHandle() = default;
  explicit CountedHandle(std::shared_ptr<State> state) : state_(std::move(state)) { retain(); }
  CountedHandle(const CountedHandle& other) : state_(other.state_) { retain(); }
  CountedHandle(CountedHandle&& other) noexcept = default;
  CountedHandle& operator=(const CountedHandle& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      retain();
    }
    return *this;
  }
  CountedHandle& operator=(CountedHandle&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~CountedHandle() { release(); }

  State* operator->() const { return state_.get(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    Policy::retain(*state_);
  }
  void release() {
    if (!state_) return;
    {
      [[maybe_unused]] auto leftover = [&] {
        std::lock_guard lock(state_->mu);
        return Policy::release(*state_);
      }();
      state_.reset();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace tevra::async::detail
