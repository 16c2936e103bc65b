// Cancels a token when nothing happened within an idle window: a reader of a stream touches it
// on every item, and the window starts afresh each time. One thread per watchdog, joined when the
// watchdog goes away. Used by the turn driver and describe_image for their streamed answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/async/cancel_token.h"

namespace tevra::async {

class IdleWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  IdleWatchdog(CancelToken target, std::chrono::milliseconds window)
      : target_(std::move(target)), window_(window), last_(Clock::now()) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        const auto deadline = last_ + window_;
        if (Clock::now() >= deadline) {
          fired_ = true;
          target_.cancel();
          return;
        }
        cv_.wait_until(lock, deadline);
      }
    });
  }
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;
  ~IdleWatchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void touch() {
    std::lock_guard lock(mu_);
    last_ = Clock::now();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  CancelToken target_;
  std::chrono::milliseconds window_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_;
  bool stop_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace tevra::async
