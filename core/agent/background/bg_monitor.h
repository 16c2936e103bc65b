// The watcher of one background agent: reads its events, forwards what the main agent's front
// end shows or answers (its permission asks name the agent), fails a wedged worker, and when the
// work ends records the end (metadata, session log, mailbox) and wakes the main agent. Started by
// dispatch.
#pragma once

#include <expected>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent/background/background_agents.h"
#include "core/background/bg_meta.h"

namespace tevra::agent::background {

struct MonitorInputs {
  std::string task_id;
  agent::AgentHandle handle;
  std::shared_ptr<session::SharedSessionWriter> session;  // the main agent's log
  std::shared_ptr<BackgroundHub> hub;
  protocol::EventSender events;  // towards the main agent's front end
  std::shared_ptr<ParentCommandSlot> parent_commands;
};

// Watches to the end on the calling thread.
void run_bg_monitor(MonitorInputs in);
// Emits SubagentStart on the calling thread, then watches on a thread of its own that nobody
// joins (hub.live_watchers counts it). When no thread can be started (the system is out of
// them), the agent is stopped, its end is said with SubagentDone ("failed") so that no front end
// waits for it, and the error says why; the caller records the task as failed.
std::expected<void, std::string> start_bg_monitor(MonitorInputs in);

// The output trimmed: "(Subagent completed but returned no output.)" when empty and completed,
// else at most 200 characters, cut ones replaced by "…".
std::string monitor_summary(std::string_view output, bool completed);
// The last 400 characters of the trimmed output.
std::string monitor_tail(std::string_view output);
// "supervised worker stalled — no events for {secs}s".
std::string stall_error_text(std::int64_t secs);

// Starts `body` on a named thread that is not joined; an escaping exception is logged and ends
// only that thread. The hub's live-watcher count covers the thread's whole life. The error when
// the thread cannot be started (then `body` never runs).
std::expected<void, std::string> start_watcher_thread(std::shared_ptr<BackgroundHub> hub, std::string name,
                                                      std::function<void()> body);

}  // namespace tevra::agent::background
