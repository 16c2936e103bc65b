/*
 * Keeps the running state of one agent task and turns its milestones into recorder events.
 * `begin_task` resets the state and opens the task; request numbers, tool counts and token totals
 * then build up until the task is ended, cancelled or failed, which records a closing event and
 * marks it closed. The `active_` flag decides whether most events are written, while plain
 * `record` ignores it. Totals outlive the close and are cleared by the next `begin_task`.
 */
#include "core/task_log/context.h"

#include <limits>

#include "core/base/saturating.h"

namespace tevra::task_log {

// The recorder may be null: counting and numbering then work as usual and events are dropped in
// `record`.
TaskLogContext::TaskLogContext(std::shared_ptr<TaskRecorder> recorder) : recorder_(std::move(recorder)) {}

std::uint64_t TaskLogContext::tool_call_total() const {
  std::uint64_t total = 0;
  for (const auto& [name, count] : tool_counts_) total = base::saturating_add(total, count);
  return total;
}

void TaskLogContext::begin_task(std::string_view prompt, std::string model, std::optional<std::string> reasoning_effort,
                                std::filesystem::path working_dir) {
  start_ = std::chrono::steady_clock::now();
  active_ = true;
  next_request_ = 1;
  total_tokens_ = 0;
  tool_counts_.clear();
  TaskStart event;
  event.prompt = text_preview(prompt, kPromptPreviewLimit);
  event.model = std::move(model);
  event.reasoning_effort = std::move(reasoning_effort);
  event.working_dir = std::move(working_dir);
  record(std::move(event));
}

std::optional<std::uint32_t> TaskLogContext::take_request_number() {
  if (!active_) return std::nullopt;
  std::uint32_t n = next_request_;
  // Stays at the largest value instead of wrapping, so numbering never restarts at 0.
  if (next_request_ < std::numeric_limits<std::uint32_t>::max()) ++next_request_;
  return n;
}

std::optional<std::uint32_t> TaskLogContext::latest_request() const {
  // A `next_request_` of 1 means no request has started yet; after the first one it is 2, and the
  // latest is 1.
  if (!active_ || next_request_ < 2) return std::nullopt;
  return next_request_ - 1;
}

void TaskLogContext::count_tool_call(std::string_view tool_name) {
  // A tool seen for the first time starts at 0 and becomes 1. Calls are counted even when no task
  // is open.
  auto& count = tool_counts_[std::string(tool_name)];
  count = base::saturating_add(count, 1);
}

void TaskLogContext::add_usage(const TaskTokenUsage& usage) {
  if (usage.total_tokens) total_tokens_ = base::saturating_add(total_tokens_, *usage.total_tokens);
}

void TaskLogContext::record(AgentTaskEvent event) {
  if (recorder_) recorder_->record(std::move(event));
}

void TaskLogContext::record_if_active(AgentTaskEvent event) {
  if (active_) record(std::move(event));
}

void TaskLogContext::record_state_change(std::string_view from, std::string_view to,
                                         std::optional<std::string_view> reason,
                                         std::optional<std::uint32_t> turn_idx) {
  if (!active_) return;
  StateChange event;
  event.turn_idx = turn_idx;
  event.from = std::string(from);
  event.to = std::string(to);
  if (reason) event.reason = std::string(*reason);
  record(std::move(event));
}

void TaskLogContext::end_task() {
  // A second end or cancel finds the task closed and records nothing, so a task gets one closing
  // event.
  if (!active_) return;
  TaskEnd event;
  if (start_) {
    auto elapsed = std::chrono::steady_clock::now() - *start_;
    event.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  event.total_tokens = total_tokens_;
  // Copied rather than moved, so the counts can still be read after the task closes.
  event.tool_counts = tool_counts_;
  record(std::move(event));
  close();
}

void TaskLogContext::cancel_task(std::string_view reason) {
  if (!active_) return;
  TaskCancelled event;
  event.reason = std::string(reason);
  record(std::move(event));
  close();
}

void TaskLogContext::cancel_by_user() {
  // This must come before `cancel_task`: once the task is closed, the state change would be
  // dropped and there would be no latest request.
  record_state_change(state::kRunning, state::kCancelling, state::kReasonUser, latest_request());
  cancel_task(state::kReasonUser);
}

void TaskLogContext::fail_task(std::string_view error_text) {
  Error event;
  event.turn_idx = latest_request();
  event.message = text_preview(error_text, kErrorPreviewLimit);
  // Written even with no open task, for instance when a prompt is refused; the request number is
  // then empty and the cancel below does nothing.
  record(std::move(event));
  cancel_task(state::kReasonError);
}

void TaskLogContext::close() {
  active_ = false;
  start_.reset();
}

}  // namespace tevra::task_log
