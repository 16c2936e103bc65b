/*
 * Times the phases of start-up along two paths. A direct mark is logged at once and measured
 * against the shared last-mark slot; a pushed mark only stores its instant until startup_report
 * logs the queue. The report leaves the slot at its last queued instant, so later direct marks
 * carry on from there. Each of the two shared slots has its own mutex.
 */
#include "core/agent/startup_marks.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "core/agent/turn_records.h"
#include "core/log/log.h"
#include "core/log/targets.h"

namespace tevra::agent {
namespace {

using Instant = std::chrono::steady_clock::time_point;

std::mutex& last_mark_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<Instant>& last_mark() {
  static std::optional<Instant> slot;  // guarded by last_mark_mu()
  return slot;
}
std::mutex& queue_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::pair<std::string, Instant>>& queue() {
  static std::vector<std::pair<std::string, Instant>> q;  // guarded by queue_mu()
  return q;
}

// Reads and replaces the slot under one lock, so two threads cannot measure from the same previous
// mark. Without one, the process start is used: marks at 120 and 200 ms give (120, 120) and then
// (200, 80).
StartupTiming timing_at(Instant now) {
  std::optional<Instant> previous;
  {
    std::lock_guard lock(last_mark_mu());
    previous = last_mark();
    last_mark() = now;
  }
  const Instant start = process_start_instant();
  return {instant_diff_millis(now, start).first, instant_diff_millis(now, previous.value_or(start)).first};
}

void emit(std::string_view phase, const StartupTiming& t, const std::optional<std::uint64_t>& count) {
  if (count) {
    TEVRA_INFO(log::targets::kStartup, "startup phase", log::field("pid", ::getpid()), log::str("phase", phase),
               log::field("elapsed_ms", t.elapsed_ms), log::field("took_ms", t.took_ms), log::field("count", *count));
  } else {
    TEVRA_INFO(log::targets::kStartup, "startup phase", log::field("pid", ::getpid()), log::str("phase", phase),
               log::field("elapsed_ms", t.elapsed_ms), log::field("took_ms", t.took_ms));
  }
}

}  // namespace

StartupTiming startup_mark_timing() { return timing_at(std::chrono::steady_clock::now()); }

void startup_mark(std::string_view phase) { emit(phase, startup_mark_timing(), std::nullopt); }

void startup_mark_with_detail(std::string_view phase, std::uint64_t count) {
  emit(phase, startup_mark_timing(), count);
}

void startup_mark_push(std::string_view phase) {
  (void)process_start_instant();
  std::lock_guard lock(queue_mu());
  // The instant is taken under the lock, so queue order is also time order.
  queue().emplace_back(std::string(phase), std::chrono::steady_clock::now());
}

void startup_report() {
  std::vector<std::pair<std::string, Instant>> taken;
  {
    std::lock_guard lock(queue_mu());
    // Emptied by a swap, so logging runs without the queue lock and marks pushed meanwhile wait
    // for the next report.
    taken.swap(queue());
  }
  const Instant start = process_start_instant();
  Instant previous = start;
  for (const auto& [name, at] : taken) {
    StartupTiming t{instant_diff_millis(at, start).first, instant_diff_millis(at, previous).first};
    emit(name, t, std::nullopt);
    {
      std::lock_guard lock(last_mark_mu());
      last_mark() = at;
    }
    previous = at;
  }
}

std::string project_display_name(std::span<const ProjectEntry> entries, std::string_view key) {
  // An entry with the right key but no usable name does not end the search; a later duplicate may
  // still supply one.
  for (const auto& e : entries) {
    if (e.project_key == key && e.display_name && !e.display_name->empty()) return *e.display_name;
  }
  return std::string(key);
}

}  // namespace tevra::agent
