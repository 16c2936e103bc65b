// The per-task bookkeeping beside an agent's task recorder: which task is open, the number the
// next model request gets, the tool calls and tokens of the task. The agent loop, the turn
// driver and the dispatcher (which runs inside the turn driver) use it from the agent's own
// thread only, so it has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task_log/recorder.h"

namespace tevra::task_log {

class TaskLogContext {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  explicit TaskLogContext(std::shared_ptr<TaskRecorder> recorder);

  const std::shared_ptr<TaskRecorder>& recorder() const { return recorder_; }
  bool active() const { return active_; }
  std::optional<MonoTime> started() const { return start_; }
  std::uint64_t total_tokens() const { return total_tokens_; }
  const std::map<std::string, std::uint64_t>& tool_counts() const { return tool_counts_; }
  // The sum of the tool counts (held at the maximum): the task's number of tool calls.
  std::uint64_t tool_call_total() const;

  // Opens a task (counters reset, request number 1) and records task_start with the prompt cut
  // to 2048 bytes.
  void begin_task(std::string_view prompt, std::string model, std::optional<std::string> reasoning_effort,
                  std::filesystem::path working_dir);
  // The turn_idx of a model request that starts now, or none when no task is open (then the
  // request records nothing).
  std::optional<std::uint32_t> take_request_number();
  // The number of the latest request of the open task, if any.
  std::optional<std::uint32_t> latest_request() const;
  void count_tool_call(std::string_view tool_name);
  // Adds the usage's total to the task's tokens (held at the maximum).
  void add_usage(const TaskTokenUsage& usage);

  // Records whether or not a task is open (errors).
  void record(AgentTaskEvent event);
  // Records only while a task is open; dropped otherwise.
  void record_if_active(AgentTaskEvent event);
  void record_state_change(std::string_view from, std::string_view to,
                           std::optional<std::string_view> reason = std::nullopt,
                           std::optional<std::uint32_t> turn_idx = std::nullopt);

  // task_end with the task's duration, tokens and tool counts; closes the task.
  void end_task();
  // task_cancelled with `reason`; closes the task.
  void cancel_task(std::string_view reason);
  // A cancelled turn: running → cancelling ("user", latest request), then task_cancelled "user".
  void cancel_by_user();
  // A failed turn or a refused prompt: error (latest request) then task_cancelled "error".
  void fail_task(std::string_view error_text);

 private:
  void close();

  std::shared_ptr<TaskRecorder> recorder_;
  std::optional<MonoTime> start_;
  std::uint64_t total_tokens_ = 0;
  std::map<std::string, std::uint64_t> tool_counts_;
  std::uint32_t next_request_ = 1;
  bool active_ = false;
};

}  // namespace tevra::task_log
