// Start-up timeline: named marks logged as "startup phase" events under tevra::startup, each
// with the milliseconds since the process start and since the previous mark. Marks taken before
// a session road starts are queued and logged together by startup_report. Used by the entry,
// the session roads and the bootstrap; marks never fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::cli {

using StartupClock = std::chrono::steady_clock;

// One mark as it is logged.
struct StartupMark {
  std::string phase;
  std::uint64_t elapsed_ms = 0;  // since the start instant
  std::uint64_t took_ms = 0;     // since the previous mark
  std::optional<std::uint64_t> count;
};

// The timing rules, apart from the clock and the log, so they can be checked with chosen
// instants. Safe to use from several threads: the last-mark slot and the queue each have their
// own mutex, never held together and never while emitting.
class StartupTimeline {
 public:
  using Emit = std::function<void(const StartupMark&)>;
  StartupTimeline(StartupClock::time_point start, Emit emit) : start_(start), emit_(std::move(emit)) {}

  void mark(std::string_view phase, StartupClock::time_point at, std::optional<std::uint64_t> count = std::nullopt);
  void push(std::string_view phase, StartupClock::time_point at);
  // Emits the queued marks in order, each timed from the one before it (the first from the
  // start), and leaves the last of them as the latest mark.
  void report();

 private:
  StartupClock::time_point start_;
  Emit emit_;
  std::mutex last_mutex_;
  std::optional<StartupClock::time_point> last_;
  std::mutex queue_mutex_;
  std::vector<std::pair<std::string, StartupClock::time_point>> queue_;
};

// Sets the process start instant to now unless it was set before; returns it.
StartupClock::time_point process_start_instant();

// Takes a mark now and logs it.
void startup_mark(std::string_view phase);
// The same with a `count` field (items loaded in that phase).
void startup_mark_with_detail(std::string_view phase, std::uint64_t count);
// Queues a mark taken now; nothing is logged until startup_report.
void startup_mark_push(std::string_view phase);
// Logs every queued mark in order and empties the queue.
void startup_report();

}  // namespace tevra::cli
