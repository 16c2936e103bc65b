// `tasks list`: one line per recorded agent task, newest first, so that a user can pick an id for
// `tasks show`. Also the small text forms of durations, times and statuses that task reports use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "core/base/time.h"
#include "core/task_log/event.h"

namespace tevra::cli {

struct TaskStatus {
  enum class Kind { Done, Cancelled, Crashed };
  Kind kind = Kind::Crashed;
  std::string reason;  // Cancelled only
  bool operator==(const TaskStatus&) const = default;
};

// What one task's event log says about it.
struct TaskLogSummary {
  std::optional<base::Instant> started;
  std::optional<std::string> model;
  std::optional<std::string> prompt;  // white space folded, cut to 40 characters
  TaskStatus status;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const TaskLogSummary&) const = default;
};

struct TaskListRow {
  std::string id;                        // empty when the folder name is not UTF-8
  std::filesystem::file_time_type time;  // sorts the listing only
  TaskLogSummary summary;
};

// Reads the text of an events.jsonl: lines that do not parse are skipped, the first task_start
// gives start, model and prompt, and the last event that parses gives the status.
TaskLogSummary summarize_task_log(std::string_view text);

// The row of one task folder. A missing or unreadable log, or one torn by a crash, still gives
// a row (crashed when nothing in it tells otherwise); only metadata that cannot be read fails.
std::expected<TaskListRow, platform::OsError> task_list_row(const std::filesystem::path& task_folder);

// The task folders of the recordings folder (folders, not links), in ascending name order;
// nothing when the recordings folder does not exist; "failed to read <folder>" when it cannot
// be listed.
std::expected<std::optional<std::vector<std::filesystem::path>>, CliError> task_folders(
    const std::filesystem::path& folder);
// "No recorded tasks found at <folder>." (no line end).
std::string no_recorded_tasks_text(const std::filesystem::path& folder);

// `tasks list --limit N` over the recordings folder.
std::expected<int, CliError> list_tasks(std::uint64_t limit, CommandOutput& output);
std::expected<int, CliError> list_tasks_in(const std::filesystem::path& folder, std::uint64_t limit,
                                           CommandOutput& output);

// A JSON value on one short line for task reports: strings quoted with control and unprintable
// characters escaped, arrays and objects cut to their first three elements (then "...").
std::string tasks_render_json_value(const nlohmann::json& value);
// "name=count" per tool, in ascending byte order of the names.
std::vector<std::string> tool_count_items(const std::map<std::string, std::uint64_t>& counts);

// Whole milliseconds from `from` to `to`; 0 when negative.
std::uint64_t duration_between_ms(base::Instant from, base::Instant to);
// "850ms", "2.5s", "3m00s"; nothing when absent.
std::optional<std::string> option_duration_text(std::optional<std::uint64_t> ms);
// The time in UTC to the whole second, "2025-03-01T02:00:00Z"; nothing when absent.
std::optional<std::string> option_utc_time(std::optional<base::Instant> t);
// "done", "cancelled(<reason>)" or "crashed".
std::string task_status_label(const TaskStatus& status);
// The moment an event was recorded.
base::Instant task_event_timestamp_field(const task_log::AgentTaskEvent& event);

}  // namespace tevra::cli
