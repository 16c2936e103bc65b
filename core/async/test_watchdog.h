// Test-only: keeps a broken wake-up from hanging the suite. If the test has not finished within a
// generous real-time bound, the watchdog records a failure and releases the waiting threads by
// cancelling their token and pushing the manual clock far ahead.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/join_thread.h"

namespace tevra::async {

class TestWatchdog {
 public:
  explicit TestWatchdog(CancelToken release, ManualClock* clock = nullptr)
      : thread_("test-watchdog", done_, [release, clock](const CancelToken& done) {
          if (!real_clock().sleep_for(std::chrono::seconds{20}, done)) return;
          ADD_FAILURE() << "watchdog fired: a wait was never woken";
          release.cancel();
          if (clock) clock->advance(std::chrono::hours{24 * 365});
        }) {}

 private:
  CancelToken done_;
  JoinThread thread_;
};

}  // namespace tevra::async
