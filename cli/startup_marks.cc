/*
 * Reads the steady clock at each start-up phase and turns the instants into log events. The free
 * functions all go through one process-wide timeline, whose emitter writes to the log. A direct
 * mark is logged at once, while a pushed one keeps its own instant and waits in the queue for the
 * report.
 */
#include "cli/startup_marks.h"

#include <unistd.h>

#include "core/log/log.h"

namespace tevra::cli {
namespace {

// A reversed pair gives 0, since a negative count would wrap to a huge unsigned value. Fractions
// are cut, so 2.9 ms counts as 2.
std::uint64_t millis_between(StartupClock::time_point from, StartupClock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

void log_mark(const StartupMark& m) {
  const auto pid = static_cast<std::int64_t>(::getpid());
  if (m.count) {
    TEVRA_INFO("tevra::startup", "startup phase", log::field("pid", pid), log::str("phase", m.phase),
               log::field("elapsed_ms", m.elapsed_ms), log::field("took_ms", m.took_ms),
               log::field("count", *m.count));
  } else {
    TEVRA_INFO("tevra::startup", "startup phase", log::field("pid", pid), log::str("phase", m.phase),
               log::field("elapsed_ms", m.elapsed_ms), log::field("took_ms", m.took_ms));
  }
}

// Built on first use; if process_start_instant has not run by then, elapsed times count from that
// moment.
StartupTimeline& process_timeline() {
  static StartupTimeline timeline(process_start_instant(), log_mark);
  return timeline;
}

}  // namespace

void StartupTimeline::mark(std::string_view phase, StartupClock::time_point at, std::optional<std::uint64_t> count) {
  StartupClock::time_point previous;
  {
    // Reading and replacing the slot under one lock keeps two threads from timing their marks from
    // the same predecessor.
    std::lock_guard lock(last_mutex_);
    previous = last_.value_or(start_);
    last_ = at;
  }
  emit_(StartupMark{std::string(phase), millis_between(start_, at), millis_between(previous, at), count});
}

void StartupTimeline::push(std::string_view phase, StartupClock::time_point at) {
  std::lock_guard lock(queue_mutex_);
  queue_.emplace_back(std::string(phase), at);
}

void StartupTimeline::report() {
  std::vector<std::pair<std::string, StartupClock::time_point>> taken;
  {
    // Swapping the queue out lets other threads push during the emits, and those marks wait for
    // the next report.
    std::lock_guard lock(queue_mutex_);
    taken.swap(queue_);
  }
  StartupClock::time_point previous = start_;
  for (auto& [phase, at] : taken) {
    {
      std::lock_guard lock(last_mutex_);
      last_ = at;
    }
    emit_(StartupMark{std::move(phase), millis_between(start_, at), millis_between(previous, at), std::nullopt});
    previous = at;
  }
}

StartupClock::time_point process_start_instant() {
  static const StartupClock::time_point start = StartupClock::now();
  return start;
}

void startup_mark(std::string_view phase) { process_timeline().mark(phase, StartupClock::now()); }

void startup_mark_with_detail(std::string_view phase, std::uint64_t count) {
  process_timeline().mark(phase, StartupClock::now(), count);
}

void startup_mark_push(std::string_view phase) { process_timeline().push(phase, StartupClock::now()); }

void startup_report() { process_timeline().report(); }

}  // namespace tevra::cli
