// The one wake-up primitive under every blocking call in core/async: a thread parks on its own
// Waiter, and channels, tokens and clocks wake it. Also the Waitable interface that select() uses
// to wait on many sources at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tevra::async {
namespace detail {

// A parked thread's wake-up flag. Its mutex is a leaf: no other lock is taken while it is held,
// so any source may notify while holding its own lock (lock order: source -> Waiter).
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Marks the waiter woken; a wake that arrives before the wait is kept, never lost.
  void notify();
  // Blocks until woken, then clears the flag.
  void wait();
  // Blocks until woken or `deadline` on the steady clock, then clears the flag.
  void wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The waiters parked on one source. Not locked itself: the owning source's mutex guards it.
class WaiterList {
 public:
  void add(Waiter* waiter) { waiters_.push_back(waiter); }
  void remove(Waiter* waiter);
  void notify_all() const;

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace detail

// Something select() can wait on: a receiver, a reply, a watch, a job handle or a cancel token.
class Waitable {
 public:
  // True when a receive would not block now (a value, a change, or the end is there).
  virtual bool ready() const = 0;
  // Parks `waiter` on this source, woken whenever ready() may have turned true.
  virtual void add_waiter(detail::Waiter* waiter) const = 0;
  virtual void remove_waiter(detail::Waiter* waiter) const = 0;

 protected:
  Waitable() = default;
  Waitable(const Waitable&) = default;
  Waitable& operator=(const Waitable&) = default;
  ~Waitable() = default;
};

}  // namespace tevra::async
