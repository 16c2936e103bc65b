// The injectable clock behind every sleep and every deadline in the program. Production code
// uses real_clock(); tests hand in a ManualClock and drive time themselves, so a 60-second
// back-off or a stream stall time-out runs in microseconds. Retry loops take a Sleeper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/async/error.h"
#include "core/async/waiter.h"

namespace tevra::async {

class Deadline;

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for timestamps written to records.
  virtual SystemTimePoint system_now() const = 0;

  // A deadline `d` from now on this clock.
  Deadline after(Duration d) const;

  // Sleeps for `d` (until `deadline`); kCancelled if `cancel` fires first.
  std::expected<void, AsyncError> sleep_for(Duration d, const CancelToken& cancel) const;
  std::expected<void, AsyncError> sleep_until(TimePoint deadline, const CancelToken& cancel) const;

  // For core/async's own waits: blocks until `waiter` is woken or `deadline` passes on this
  // clock. May return early; callers re-check their condition and the time.
  virtual void wait_until(detail::Waiter& waiter, TimePoint deadline) const = 0;
};

// A point in time on a particular clock. Blocking calls take one of these rather than a bare time
// point so that the wait itself goes through the clock that made it. The clock must outlive it.
class Deadline {
 public:
  Deadline(const Clock& clock, Clock::TimePoint at) : clock_(&clock), at_(at) {}
  // Saturates rather than wrapping, so Duration::max() means "never".
  static Deadline after(const Clock& clock, Clock::Duration d);

  const Clock& clock() const { return *clock_; }
  Clock::TimePoint at() const { return at_; }
  bool expired() const { return clock_->now() >= at_; }
  // Zero once expired.
  Clock::Duration remaining() const;

 private:
  const Clock* clock_;
  Clock::TimePoint at_;
};

inline Deadline Clock::after(Duration d) const { return Deadline::after(*this, d); }

// The process's real clocks (steady and system).
class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  SystemTimePoint system_now() const override { return std::chrono::system_clock::now(); }
  void wait_until(detail::Waiter& waiter, TimePoint deadline) const override;
};

// The shared real clock; lives until the process ends.
const Clock& real_clock();

// A clock for tests: time moves only when advance() is called, or, with auto-advance on,
// jumps straight to the deadline of any wait that would otherwise block for it.
class ManualClock final : public Clock {
 public:
  // Starts at `start` (monotonic) and `system_start` (wall clock); both move together.
  explicit ManualClock(TimePoint start = TimePoint{},
                       SystemTimePoint system_start = SystemTimePoint{std::chrono::seconds{1735689600}});

  TimePoint now() const override;
  SystemTimePoint system_now() const override;

  // Moves time forward and wakes every wait whose deadline has now passed.
  void advance(Duration d);
  // With auto-advance on, a wait with a deadline never blocks for time: the clock moves to its
  // deadline at once (waking other waits that passes). A recv with a deadline on an empty channel
  // therefore times out at once; waits with no deadline still block.
  void set_auto_advance(bool on);

  // The number of waits currently blocked on a deadline of this clock.
  std::size_t sleepers() const;
  // Blocks (in real time, at most `limit`) until at least `n` waits are blocked on this clock;
  // false if that never happened. Lets a test know a thread has reached its wait.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

  void wait_until(detail::Waiter& waiter, TimePoint deadline) const override;

 private:
  struct Timer {
    TimePoint deadline;
    detail::Waiter* waiter;
  };
  void advance_locked(Duration d) const;

  // Lock order: mu_ -> Waiter (timers are woken while mu_ is held, so a Waiter is never woken
  // after its wait has unregistered it).
  mutable std::mutex mu_;
  mutable std::condition_variable sleepers_changed_;
  mutable TimePoint now_;
  const TimePoint start_;
  const SystemTimePoint system_start_;
  bool auto_advance_ = false;
  mutable std::vector<Timer> timers_;
};

// What a retry loop needs between attempts: a clock to wait on and the token that ends the wait.
// The clock must outlive the Sleeper.
class Sleeper {
 public:
  Sleeper(const Clock& clock, CancelToken cancel) : clock_(&clock), cancel_(std::move(cancel)) {}

  // Sleeps for `d`; kCancelled if the token fires first.
  std::expected<void, AsyncError> sleep_for(Clock::Duration d) const { return clock_->sleep_for(d, cancel_); }

  const Clock& clock() const { return *clock_; }
  const CancelToken& cancel_token() const { return cancel_; }

 private:
  const Clock* clock_;
  CancelToken cancel_;
};

}  // namespace tevra::async
