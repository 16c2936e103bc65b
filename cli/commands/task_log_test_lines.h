// Lines of task logs for the tasks subcommand's tests: events at a fixed start time, serialized
// the way the recorder writes them.
#pragma once

#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/task_log/event.h"

namespace tevra::cli::test {

inline base::Instant at(std::string_view text) { return *base::parse_rfc3339(text); }
inline const base::Instant kStart = at("2025-03-01T10:00:00+08:00");
inline std::string line(const task_log::AgentTaskEvent& event) { return *task_log::serialize_task_event(event) + "\n"; }

}  // namespace tevra::cli::test
