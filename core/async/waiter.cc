/*
 * Implements the parking flag, which a notify sets and a finished wait clears, and the list that
 * wakes its waiters in turn.
 */
#include "core/async/waiter.h"

#include <algorithm>

namespace tevra::async::detail {

void Waiter::notify() {
  std::lock_guard lock(mu_);
  woken_ = true;
  // Signalled under the lock, so the woken thread cannot return and destroy the Waiter during the
  // call.
  cv_.notify_one();
}

void Waiter::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return woken_; });
  woken_ = false;
}

void Waiter::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return woken_; });
  woken_ = false;
}

void WaiterList::remove(Waiter* waiter) {
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaiterList::notify_all() const {
  for (Waiter* waiter : waiters_) waiter->notify();
}

}  // namespace tevra::async::detail
