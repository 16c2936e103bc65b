/*
 * Implements sleeps and deadlines on top of Waiter, for the real clock and for one driven by hand.
 * A sleep loops over a WaitScope, checking for time-out or cancel before it blocks. RealClock
 * hands the wait to the Waiter, while ManualClock lists it as a timer that an advance notifies and
 * removes once due. mu_ guards the manual time and the timers, and is released while a thread is
 * blocked.
 */
#include "core/async/clock.h"

#include <algorithm>

#include "core/async/wait.h"

namespace tevra::async {

std::expected<void, AsyncError> Clock::sleep_for(Duration d, const CancelToken& cancel) const {
  return sleep_until(after(d).at(), cancel);
}

std::expected<void, AsyncError> Clock::sleep_until(TimePoint deadline, const CancelToken& cancel) const {
  Deadline limit(*this, deadline);
  detail::WaitScope scope(&limit, &cancel);
  for (;;) {
    // For a sleep, running out of time is success, so kTimedOut becomes an empty result. The loop
    // checks again after each block because a wait may end early.
    if (auto why = scope.interrupted()) {
      if (*why == AsyncError::kTimedOut) return {};
      return std::unexpected(*why);
    }
    scope.block();
  }
}

Deadline Deadline::after(const Clock& clock, Clock::Duration d) {
  const Clock::TimePoint now = clock.now();
  // Compares d with the room left, since now + d could itself overflow.
  if (d > Clock::TimePoint::max() - now) return {clock, Clock::TimePoint::max()};
  return {clock, now + d};
}

Clock::Duration Deadline::remaining() const {
  auto left = at_ - clock_->now();
  return left > Clock::Duration::zero() ? left : Clock::Duration::zero();
}

void RealClock::wait_until(detail::Waiter& waiter, TimePoint deadline) const { waiter.wait_until(deadline); }

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start, SystemTimePoint system_start)
    : now_(start), start_(start), system_start_(system_start) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::SystemTimePoint ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_start_ + std::chrono::duration_cast<SystemTimePoint::duration>(now_ - start_);
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  advance_locked(d);
}

void ManualClock::advance_locked(Duration d) const {
  if (d > Duration::zero()) now_ += d;
  // Moves expired timers to the tail: at time 5, deadlines 3, 8, 5 become 8, 3, 5, and the last
  // two are notified and erased.
  auto due = std::stable_partition(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.deadline > now_; });
  for (auto it = due; it != timers_.end(); ++it) it->waiter->notify();
  if (due != timers_.end()) {
    timers_.erase(due, timers_.end());
    sleepers_changed_.notify_all();
  }
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return sleepers_changed_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

void ManualClock::wait_until(detail::Waiter& waiter, TimePoint deadline) const {
  {
    std::lock_guard lock(mu_);
    // Checking and registering under one lock keeps an advance from passing the deadline in
    // between and missing this waiter.
    if (now_ >= deadline) return;
    if (auto_advance_) {
      advance_locked(deadline - now_);
      return;
    }
    timers_.push_back({deadline, &waiter});
    sleepers_changed_.notify_all();
  }
  waiter.wait();
  std::lock_guard lock(mu_);
  // An advance has already erased a due timer. One still listed means something else woke the
  // waiter, and it must go before its pointer can dangle.
  auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.waiter == &waiter; });
  if (it != timers_.end()) {
    timers_.erase(it);
    sleepers_changed_.notify_all();
  }
}

}  // namespace tevra::async
