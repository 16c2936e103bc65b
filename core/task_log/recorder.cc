#include "core/task_log/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/ids.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/paths.h"
#include "core/platform/append_line.h"

namespace tevra::task_log {

namespace {

constexpr std::string_view kCoreTarget = log::targets::kCoreAgent;
constexpr std::string_view kAgentTarget = log::targets::kAgent;

}  // namespace

std::filesystem::path tasks_dir() {
  if (auto home = platform::home_dir()) return *home / ".pavix" / "tasks";
  return platform::temp_dir() / "pavix-tasks";
}

std::string task_log_new_task_id(base::Instant at) {
  return base::format_compact_dash(at, std::chrono::minutes{0}) + "-" + base::uuid_v4().short_hex();
}

std::expected<void, TaskLogError> validate_task_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(TaskLogError::invalid_input("invalid task id: " + std::string(id)));
  }
  return {};
}

TaskRecorder::~TaskRecorder() { ::close(fd_); }

std::expected<void, TaskLogError> TaskRecorder::write(AgentTaskEvent event) {
  const AgentTaskEvent consumed = std::move(event);
  std::lock_guard lock(mu_);
  buffer_.clear();
  buffer_.push_back('\n');  // kept only to close a torn last line
  if (auto st = append_task_event(buffer_, consumed); !st) return std::unexpected(std::move(st.error()));
  buffer_.push_back('\n');
  if (auto st = platform::append_whole_line(fd_, buffer_); !st) {
    TaskLogError error = TaskLogError::from_os(st.error());
    failed_ += 1;
    last_failure_ = error.to_string();
    return std::unexpected(std::move(error));
  }
  // A log line can be as large as an error preview; do not keep that much per agent.
  if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
  return {};
}

std::pair<std::uint64_t, std::string> TaskRecorder::failures() const {
  std::lock_guard lock(mu_);
  return {failed_, last_failure_};
}

void TaskRecorder::record(AgentTaskEvent event) {
  if (auto st = write(std::move(event)); !st) {
    TEVRA_WARN(kCoreTarget, "failed to record task event", log::str("err", st.error().to_string()));
  }
}

std::expected<std::shared_ptr<TaskRecorder>, TaskLogError> task_recorder_create(const std::filesystem::path& base,
                                                                                std::string_view task_id) {
  if (auto st = validate_task_id(task_id); !st) return std::unexpected(std::move(st.error()));
  std::filesystem::path folder = base / task_id;
  if (auto st = platform::ensure_private_dir(folder); !st) {
    return std::unexpected(TaskLogError::from_os(st.error()));
  }
  std::filesystem::path path = folder / kEventsFileName;
  // Read access lets an append see whether the log ends in a torn line.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(TaskLogError::from_os(platform::last_os_error("cannot open " + path.string())));
  }
  return std::shared_ptr<TaskRecorder>(new TaskRecorder(std::string(task_id), std::move(folder), fd));
}

std::shared_ptr<TaskRecorder> task_recorder_open(const TaskRecording& choice) {
  using Kind = TaskRecording::Kind;
  std::filesystem::path base;
  std::string id;
  switch (choice.kind) {
    case Kind::kNone: return nullptr;
    case Kind::kShared: return choice.recorder;
    case Kind::kNew:
      base = tasks_dir();
      id = task_log_new_task_id();
      break;
    case Kind::kNamed:
      base = tasks_dir();
      id = choice.task_id;
      break;
    case Kind::kNewInFolder:
      base = choice.folder;
      id = task_log_new_task_id();
      break;
    case Kind::kNamedInFolder:
      base = choice.folder;
      id = choice.task_id;
      break;
  }
  auto recorder = task_recorder_create(base, id);
  if (!recorder) {
    TEVRA_WARN(kCoreTarget, "failed to initialize task recorder", log::str("err", recorder.error().to_string()),
               log::field("path", base));
    return nullptr;
  }
  return std::move(*recorder);
}

void record_agent_panic(TaskRecorder& recorder, std::string_view report) {
  Error event;
  event.message = text_preview(report, kErrorPreviewLimit);
  if (auto st = recorder.write(std::move(event)); !st) {
    TEVRA_ERROR(kAgentTarget, "failed to record panic in task log", log::str("err", st.error().to_string()));
  }
}

}  // namespace tevra::task_log
