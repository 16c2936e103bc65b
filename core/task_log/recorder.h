// The task recorder: the open events.jsonl of one agent, shared by every part of the agent that
// records (agent loop, turn driver, dispatcher, panic wrapper) and, for a shared log, by several
// agents. The spawner opens it from the caller's recording choice.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/time.h"
#include "core/task_log/error.h"
#include "core/task_log/event.h"

namespace tevra::task_log {

inline constexpr std::string_view kEventsFileName = "events.jsonl";

// `.pavix/tasks` in the home folder, else `pavix-tasks` in the temp folder. TEVRA_HOME does not
// move it.
std::filesystem::path tasks_dir();

// "%Y%m%d-%H%M%S" of `at` in UTC, "-", and the first 8 hex digits of a fresh UUID v4.
std::string task_log_new_task_id(base::Instant at = base::now());

// A task id names a folder: it must be one plain path component (not empty, not "." or "..",
// no "/", "\" or NUL).
std::expected<void, TaskLogError> validate_task_id(std::string_view task_id);

class TaskRecorder {
 public:
  TaskRecorder(const TaskRecorder&) = delete;
  TaskRecorder& operator=(const TaskRecorder&) = delete;
  ~TaskRecorder();

  const std::string& task_id() const { return task_id_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path events_path() const { return folder_ / kEventsFileName; }

  // Serializes the event and appends it as one line in one write; the event is consumed
  // whatever the outcome.
  std::expected<void, TaskLogError> write(AgentTaskEvent event);
  // write(), with a failure logged as the warning "failed to record task event" and dropped.
  void record(AgentTaskEvent event);

  // The events that could not be written so far, and the last failure's text.
  std::pair<std::uint64_t, std::string> failures() const;

 private:
  friend std::expected<std::shared_ptr<TaskRecorder>, TaskLogError> task_recorder_create(const std::filesystem::path&,
                                                                                         std::string_view);
  TaskRecorder(std::string task_id, std::filesystem::path folder, int fd)
      : task_id_(std::move(task_id)), folder_(std::move(folder)), fd_(fd) {}

  const std::string task_id_;
  const std::filesystem::path folder_;
  const int fd_;
  mutable std::mutex mu_;     // orders this recorder's lines; taken before the file's advisory lock
  std::string buffer_;        // guarded by mu_
  std::uint64_t failed_ = 0;  // guarded by mu_
  std::string last_failure_;  // guarded by mu_
};

// Creates `base/task_id` (folders 0700) and opens its events.jsonl for appending (created 0600;
// an existing log is kept and appended to).
std::expected<std::shared_ptr<TaskRecorder>, TaskLogError> task_recorder_create(const std::filesystem::path& base,
                                                                                std::string_view task_id);

// The caller's choice of task log when an agent is spawned.
struct TaskRecording {
  enum class Kind {
    kNone,           // no task log
    kNew,            // a new id in tasks_dir()
    kNamed,          // a given id in tasks_dir()
    kNewInFolder,    // a new id under `folder`
    kNamedInFolder,  // a given id under `folder`
    kShared,         // an open recorder, used unchanged (two agents, one log)
  };
  Kind kind = Kind::kNone;
  std::string task_id;
  std::filesystem::path folder;
  std::shared_ptr<TaskRecorder> recorder;

  static TaskRecording none() { return {}; }
  static TaskRecording new_id() { return {Kind::kNew, {}, {}, {}}; }
  static TaskRecording named(std::string id) { return {Kind::kNamed, std::move(id), {}, {}}; }
  static TaskRecording new_in_folder(std::filesystem::path folder) {
    return {Kind::kNewInFolder, {}, std::move(folder), {}};
  }
  static TaskRecording named_in_folder(std::filesystem::path folder, std::string id) {
    return {Kind::kNamedInFolder, std::move(id), std::move(folder), {}};
  }
  static TaskRecording shared(std::shared_ptr<TaskRecorder> recorder) {
    return {Kind::kShared, {}, {}, std::move(recorder)};
  }
};

// The recorder the choice asks for; nullptr for none, and when it cannot be opened, after the
// warning "failed to initialize task recorder" (fields err, path = the base folder). The agent
// then runs unrecorded.
std::shared_ptr<TaskRecorder> task_recorder_open(const TaskRecording& choice);

// The panic wrapper's record: an `error` event without turn index holding `report` (cut to
// 16384 bytes), written straight through; a failure is logged as "failed to record panic in
// task log".
void record_agent_panic(TaskRecorder& recorder, std::string_view report);

}  // namespace tevra::task_log
