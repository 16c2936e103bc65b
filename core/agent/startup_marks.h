// The start-up timeline: each phase end is an information-level "startup phase" event under
// `tevra::startup` with the process id, the phase, the milliseconds since process start and since
// the previous mark. Marks taken before logging is set up are queued and reported together.
// Also the display name of the current project. Used by the program's entry and the bootstrap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tevra::agent {

void startup_mark(std::string_view phase);
void startup_mark_with_detail(std::string_view phase, std::uint64_t count);
// Queues the mark with the current instant; nothing is logged yet.
void startup_mark_push(std::string_view phase);
// Logs the queued marks in order and empties the queue.
void startup_report();

// One timed mark: (elapsed_ms since process start, took_ms since the previous mark).
struct StartupTiming {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t took_ms = 0;
};
// The timing the next direct mark would log now, updating the last-mark slot (for tests).
StartupTiming startup_mark_timing();

struct ProjectEntry {
  std::string project_key;
  std::optional<std::string> display_name;
};
// The display name of the first entry with this key and a non-empty name; else the key itself.
std::string project_display_name(std::span<const ProjectEntry> entries, std::string_view key);

}  // namespace tevra::agent
