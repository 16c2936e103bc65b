// Inside the agent loop: the state the main loop owns and lends to the turn driver. Shared by
// agent_loop.cc (main loop, prompt intake, task end) and turn_driver.cc (the turn).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/agent/loop/agent_loop.h"
#include "core/agent/call_dispatch.h"
#include "core/agent/hook_emitters.h"
#include "core/agent/permission.h"
#include "core/agent/repeat_guard.h"
#include "core/agent/slash/reports.h"
#include "core/agent/telemetry.h"
#include "core/otel/analytics.h"
#include "core/hooks/input.h"
#include "core/log/targets.h"
#include "core/session/writer.h"
#include "core/task_log/context.h"

namespace tevra::agent::loop {

inline constexpr std::string_view kTarget = log::targets::kCoreAgent;
inline constexpr std::string_view kDriveTarget = log::targets::kAgentDrive;

using provider::Message;
using TurnResult = std::variant<StopReason, AgentError>;

// Appends a record under the writer's lock; a failure is logged with `what` and dropped.
void append_record(session::SharedSessionWriter& writer, session::SessionRecord record, std::string_view what);

// Forwards an event; a closed channel logs "failed to forward {what}"-style text under the agent
// target and drops it.
void forward(const EventSender& events, AgentEvent event, std::string_view what);

// The session's live code skeleton: written by the index syncs, read by requests and /doctor,
// which never wait for it.
struct LiveSkeleton {
  std::shared_mutex mu;
  std::optional<std::string> text;

  // The text, when the slot can be read at once and holds one.
  std::optional<std::string> try_read() {
    std::shared_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return text;
  }
};

// The state of one agent task, owned by its thread.
struct AgentState {
  AgentLoopSettings settings;
  AgentTaskState& task;

  std::vector<Message> history;
  std::uint32_t user_turn_count = 0;
  EffortOverride effort = EffortOverride::kInherit;
  std::deque<AgentCommand> deferred;
  std::uint64_t drive_seq = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::string> repo_head;
  std::set<std::string, std::less<>> announced_names;  // skills a request's listing has named
  std::shared_ptr<SessionAllowList> grants = settings.session_grants ? settings.session_grants
                                                                     : std::make_shared<SessionAllowList>();
  SessionAllowList& allow_list = *grants;
  std::unique_ptr<task_log::TaskLogContext> task_log;  // present with a task recorder
  std::shared_ptr<tools::ReadTracker> read_tracker;
  std::unique_ptr<ToolHookRunner> tool_hooks;  // present when hooks are configured
  HookTasks hook_tasks;
  std::optional<Message> wake_reminder;
  // Kept across the turns the agent begins itself (a background task's wake), so that a loop
  // through them is caught as well; a prompt starts it afresh.
  RepeatGuard repeat_guard;
  // The model's answers since the user (or the host) last spoke: the turns background work
  // starts when it ends follow the user's turn without a word from anyone, and count toward its
  // bound on answers as one turn with it. Once the bound ended one of them, the ends of more
  // background work are only recorded, and start no turn, until the next prompt.
  std::uint32_t chain_answers = 0;
  bool chain_stopped = false;
  // The records each log had lost when the front end was last told (report_record_failures).
  std::uint64_t session_failures_reported = 0;
  std::uint64_t task_log_failures_reported = 0;
  std::shared_ptr<GovernancePort> governance;  // null when governance is off
  std::shared_ptr<CompactionPort> compaction;
  std::shared_ptr<const prompt::BackgroundTaskAccess> background;
  // The task's request counter and the drive's opening (the tokens at task start).
  std::uint32_t task_request_count = 0;
  std::uint64_t tokens_at_task_start = 0;
  // Tracing: the session statistics (present while tracing is on) and the running task's span.
  std::shared_ptr<SessionStats> stats;
  std::shared_ptr<otel::TaskSpan> task_span;
  // The task's tool results, for its usage report when no task log counts them.
  std::uint64_t task_tool_calls = 0;
  // The code index's session switches (/index) and the live skeleton the syncs share.
  slash::IndexSwitches index_switches;
  std::shared_ptr<LiveSkeleton> live_skeleton = std::make_shared<LiveSkeleton>();

  AgentState(AgentLoopSettings s, AgentTaskState& t);

  const AgentConfig& config() const { return task.config; }
  AgentConfig& config() { return task.config; }
  session::SharedSessionWriter& writer() { return *task.session_writer; }
  const EventSender& events() const { return task.events; }
  bool hooks_configured() const { return task.config.hooks != nullptr; }
  hooks::HookInvocation hook_common() const;
  // Runs one hook event and reports its outcomes under `label`; the task's token stops the run
  // unless `cancel` is given.
  std::vector<hooks::HookRunResult> run_hooks(const hooks::HookEvent& event, std::string_view label,
                                              std::string_view tool_name = {},
                                              const async::CancelToken* cancel = nullptr);
  // Starts a hook run that nobody waits for.
  void notify_hooks(hooks::HookEvent event);
  // Tells the front end of records the session log or the task log lost since it was last told.
  void report_record_failures();
  // The common fields of a usage report, read now.
  otel::AnalyticsParams analytics_params();
};

struct TurnInputs {
  std::string task_text;
  std::uint32_t turn_index = 0;
  bool is_wake = false;  // started by background work that ended, not by a prompt
};

// The session's roots as RootsChanged lists them: the working folder, then the added roots.
ev::RootsChanged listed_roots(const AgentConfig& config);

// Takes the pending checkpoint and appends its record (nothing when the turn changed nothing).
// The id of the record appended, for the turn's Done.
std::optional<std::string> finalize_turn_checkpoint(AgentState& agent);

// Runs one turn to its stop reason or error (the turn driver).
TurnResult run_turn(AgentState& agent, const TurnInputs& inputs);

// Tells the repeat guard how the background agent `task_id` ended, as its record says; false
// while it still runs (or its record cannot be read).
bool note_helper_end(RepeatGuard& guard, const std::string& task_id);

}  // namespace tevra::agent::loop
