// Informational hook events: what a finished tool call or a warning tells the user's hooks, and
// the background tasks that run those hooks and report their outcomes while the turn goes on.
// Nothing waits for them and their outcomes never change the turn. Used by the turn driver, the
// compaction and the agent loop.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/vocabulary.h"
#include "core/async/join_thread.h"
#include "core/async/oneshot.h"
#include "core/hooks/runner.h"
#include "core/session/writer.h"

namespace tevra::agent {

// A finished tool call as the emitters see it.
struct FinishedToolCall {
  std::string tool_name;
  std::string call_id;
  nlohmann::json input;
  std::string result_text;
  bool is_error = false;
  bool cancelled = false;  // the outcome's status word is "cancelled"
};

// The session's active worktree after an enter_worktree call, when there is one.
struct ActiveWorktree {
  std::string name;
  std::string path;
};

// The informational events one finished call fires, in order: PostToolUseFailure for an error;
// SubagentStart after dispatch (either mode); one TaskCreated per created item; WorktreeCreate;
// WorktreeRemove. TaskCompleted is raised by task_update itself, which alone knows which items
// became completed.
std::vector<hooks::HookEvent> tool_call_hook_events(const FinishedToolCall& call,
                                                    const std::optional<ActiveWorktree>& worktree);

// The path of "removed worktree at <path>. ..." (cut before the first ". ", trimmed).
std::optional<std::string> removed_worktree_path(std::string_view result_text);

// "error" when the warning's kind mentions an error, else "warn".
std::string notification_type_for(std::string_view warning_kind);

// The events whose hooks HookTasks runs: beside the session, never awaited while it goes on, but
// an agent's end waits for those still running. `after` names the event a notification of this
// one may wait for first (a task item's TaskCompleted its TaskCreated, PostCompact its PreCompact).
struct BackgroundHookEvent {
  std::string_view name;
  std::string_view after;
};
inline constexpr std::array<BackgroundHookEvent, 12> kBackgroundHookEvents = {{
    {"PostToolUseFailure", ""},
    {"SubagentStart", ""},
    {"TaskCreated", ""},
    {"TaskCompleted", "TaskCreated"},
    {"WorktreeCreate", ""},
    {"WorktreeRemove", ""},
    {"CwdChanged", ""},
    {"Notification", ""},
    {"StopFailure", ""},
    {"InstructionsLoaded", ""},
    {"PreCompact", ""},
    {"PostCompact", "PreCompact"},
}};

bool runs_in_background(std::string_view event_name);

// Owns the detached tasks of an agent: hook notifications (each runs the handlers of one event and
// reports their outcomes) and the code-index syncs. The owner only reaps them, and on destruction
// abandons those still running.
class HookTasks {
 public:
  HookTasks() = default;
  ~HookTasks();
  HookTasks(const HookTasks&) = delete;
  HookTasks& operator=(const HookTasks&) = delete;

  // Cancelled once a started notification has run its handlers and reported them (or was
  // abandoned), for a later one that must not run before it.
  using Done = async::CancelToken;

  // hook_notify_task: starts one task for `event`. With `after`, its handlers start only once
  // that earlier notification is done (PostCompact after PreCompact). A task item's TaskCompleted
  // starts only once the TaskCreated of the same item is done.
  Done notify(std::shared_ptr<const hooks::HookRunner> runner, hooks::HookInvocation common, hooks::HookEvent event,
              std::shared_ptr<session::SharedSessionWriter> writer, EventSender events,
              std::optional<Done> after = std::nullopt);
  // Starts `body` on a thread named `name`; `stop` is cancelled when the task is abandoned.
  void start(std::string name, std::move_only_function<void(const async::CancelToken& stop)> body);
  // Waits for every task started so far (for orderly shutdown and tests).
  void wait_all();

 private:
  struct Task {
    async::OneShotReceiver<bool> done;  // ready once the body has returned
    async::JoinThread thread;
  };
  void reap_locked();

  std::mutex mu_;  // guards tasks_ and created_
  std::vector<Task> tasks_;
  std::map<std::string, Done> created_;  // task id -> its TaskCreated notification
};

}  // namespace tevra::agent
