// The shared state of background agents: the mailbox of every dispatched task (`SiblingState`
// behind the "bg mailbox" lock), the command senders of supervised workers, the parent-command
// slot and the spawner interface. One hub is shared by the main agent and its workers; the
// dispatch family of tools, the monitor, the worker tools and the snapshot all work on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/permission.h"
#include "core/agent/spawner.h"
#include "core/agent/vocabulary.h"
#include "core/async/cancel_token.h"
#include "core/async/clock.h"
#include "core/async/oneshot.h"
#include "core/background/bg_meta.h"
#include "core/base/time.h"
#include "core/session/record.h"
#include "core/provider/message.h"
#include "core/tools/tool.h"

namespace tevra::agent::background {

namespace fs = std::filesystem;

struct OpenQuestion {
  std::string question_id;
  std::string question;
  async::OneShotSender<std::string> reply;
  base::Instant asked_at{};
};

struct ExpiredQuestion {
  std::string question_id;
  std::string question;
  std::optional<std::string> answer;
  base::Instant asked_at{};
  base::Instant expired_at{};
};

struct TerminalNotice {
  std::string notice;
  std::optional<std::string> result;
  std::string status;  // "completed", "failed", "cancelled"
  bool delivered = false;
};

// The mailbox of one background task.
struct SiblingState {
  std::vector<ExpiredQuestion> expired_questions;
  std::optional<OpenQuestion> open_question;
  std::optional<std::string> latest_progress;
  std::optional<TerminalNotice> terminal;
  std::map<std::string, base::Instant> asks_in_flight;
  std::optional<async::CancelToken> shutdown;
  bool cancel_requested = false;
  // Set by the monitor when its watch ends, whether or not the end could be recorded.
  bool watch_ended = false;
};

// The trace identity a sub-agent's session span hangs under.
struct ParentTraceLink {
  std::string trace_id;  // 32 hex digits
  std::string parent_session_id;
  std::string span_id;  // 16 hex digits
};

// What a named agent definition contributes to a supervised worker.
struct SupervisedAgentSpec {
  std::string prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
};

// One agent definition as dispatch sees it.
struct AgentDefinition {
  std::string name;
  std::string description;
  std::string prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
};

struct SpawnedSibling {
  fs::path session_path;
  agent::AgentHandle handle;
};

// The main agent's command sender, once a front end has stored it.
struct ParentCommandSlot {
  std::mutex mu;
  std::optional<protocol::CommandSender> sender;  // guarded by mu

  void store(protocol::CommandSender s) {
    std::lock_guard lock(mu);
    sender = std::move(s);
  }
  std::optional<protocol::CommandSender> get() {
    std::lock_guard lock(mu);
    return sender;
  }
};

class SiblingSpawner {
 public:
  virtual ~SiblingSpawner() = default;
  virtual std::shared_ptr<ParentCommandSlot> parent_command_slot() const = 0;
  virtual std::expected<SpawnedSibling, std::string> spawn_sibling(std::vector<provider::Message> history,
                                                                   std::string prompt, std::string task_id,
                                                                   std::optional<ParentTraceLink> parent_link) = 0;
  virtual std::expected<SpawnedSibling, std::string> spawn_supervised_sibling(
      std::vector<provider::Message> history, std::string prompt, std::string task_id,
      std::optional<ParentTraceLink> parent_link, std::optional<SupervisedAgentSpec> spec) = 0;
  virtual std::expected<SpawnedSibling, std::string> spawn_fork_skill(std::string body,
                                                                      std::optional<std::string> model,
                                                                      std::optional<protocol::EffortOverride> effort,
                                                                      std::string task_id,
                                                                      std::optional<ParentTraceLink> parent_link) = 0;
};

// The state every agent of one process tree shares.
// ask_parent's answer in a run where nobody can answer the parent's questions.
inline constexpr std::string_view kParentQuestionsRefused =
    "no answer: this run is not interactive (pavix -p without --sse), so nobody can reply to ask_parent; proceed "
    "with best judgement";

struct BackgroundHub {
  // The "bg mailbox". Lock order: taken before a session writer's lock, never after it; never
  // held across a wait.
  std::mutex mailbox_mu;
  std::map<std::string, SiblingState> sibling_states;  // guarded by mailbox_mu
  // The summaries workers handed in with bg_done, by task id, until their monitor takes them as
  // the task's result (bg_done removes the task's SiblingState, so they are kept apart).
  std::map<std::string, std::string> done_summaries;  // guarded by mailbox_mu

  // Never held together with mailbox_mu.
  std::mutex senders_mu;
  std::map<std::string, protocol::CommandSender> supervised_senders;  // guarded by senders_mu

  // Exit requests of supervised workers (bg_done sets them), by task id.
  std::mutex stop_flags_mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> stop_flags;  // guarded by stop_flags_mu

  std::shared_ptr<ParentCommandSlot> parent_commands = std::make_shared<ParentCommandSlot>();

  // How long a worker may stay silent before the monitor fails it.
  std::chrono::milliseconds stall_window{std::chrono::seconds(900)};
  // Set before any agent starts when nobody can answer a question addressed to the parent (a
  // plain `-p` run, which refuses what needs a human): ask_parent then answers with this refusal
  // at once instead of holding the run for its whole time-out.
  std::optional<std::string> parent_questions_refused;
  // How long ask_parent waits when TEVRA_ASK_PARENT_TIMEOUT_SECS is unset.
  std::chrono::milliseconds ask_parent_default_timeout{std::chrono::seconds(3600)};
  // How often the worker log mirror looks at a worker's log.
  std::chrono::milliseconds mirror_interval{20};
  // Deadlines of the stall rule and of ask_parent.
  const async::Clock* clock = &async::real_clock();
  // The mirror's polling pauses; kept apart so a test clock that stands still does not stop it.
  const async::Clock* poll_clock = &async::real_clock();

  // The session's grants, shared by the main agent and every agent it starts: what the user
  // allowed for the session holds for all of them.
  std::shared_ptr<agent::SessionAllowList> session_grants = std::make_shared<agent::SessionAllowList>();

  // The named agent definitions, by name.
  std::map<std::string, AgentDefinition> agents;

  // The most background agents of this session that run at once (TEVRA_MAX_BACKGROUND_AGENTS,
  // read at the first dispatch); a dispatch beyond it is refused as a tool error that names it.
  std::optional<std::size_t> running_limit;  // guarded by mailbox_mu
  // Dispatches between their check of the bound and their agent's start, counted against it.
  std::size_t starting = 0;  // guarded by mailbox_mu
  // Agents that ended and whose wake waits for room in the main agent's commands, counted
  // against it as well.
  std::size_t waking = 0;  // guarded by mailbox_mu

  // Counts monitors and mirrors still running, so owners and tests can wait for them.
  std::atomic<int> live_watchers{0};

  // The threads of the agents whose monitor has ended, kept for hub_wait_for_watchers to join:
  // an agent may still be winding down (or wait for commands) when its monitor is done.
  std::mutex ended_agents_mu;
  std::vector<agent::AgentJoinHandle> ended_agents;  // guarded by ended_agents_mu
};

// The link a sub-agent started by the running call hangs its session span under: that call's
// trace span and the calling agent's session; none while tracing does not record the call.
std::optional<ParentTraceLink> parent_trace_link_of(const tools::ToolContext& ctx);

// The exit-request flag of a supervised worker, made on first use.
std::shared_ptr<std::atomic<bool>> hub_stop_flag(BackgroundHub& hub, const std::string& task_id);

// The front end's last word before it lets the main agent go: empties the parent-command slot and
// the workers' senders (which would otherwise keep the main agent and the workers waiting for
// commands), records every dispatched agent still running as cancelled in its metadata and
// cancels it.
void hub_shutdown(BackgroundHub& hub);
// The task ids of the dispatched agents still at work (started, not ended, no stop asked for),
// in id order.
std::vector<std::string> hub_running_agents(BackgroundHub& hub);
// Waits up to `limit` for the monitors and mirrors to end (after hub_shutdown: for the cancelled
// agents' ends to be recorded), then joins the threads of the agents they watched, so that none
// is still at work when the caller lets go of what they share; false when some are still running
// (their threads are then left to end on their own).
bool hub_wait_for_watchers(BackgroundHub& hub, std::chrono::milliseconds limit);

// Background agents that run at once unless TEVRA_MAX_BACKGROUND_AGENTS says otherwise, and the
// most that variable may set.
inline constexpr std::size_t kDefaultRunningAgents = 8;
inline constexpr std::size_t kMostRunningAgents = 64;
// The bound a value of that variable sets: a whole number from 1 to 64; nothing for any other.
std::optional<std::size_t> running_agents_of(std::string_view value);
// The bound the variable sets, else the default.
std::size_t running_agents_limit(const char* value);

// Joins the threads of ended agents that have finished winding down, so that a session which
// starts many agents one after another does not keep a thread for each.
void hub_reap_ended_agents(BackgroundHub& hub);

// The metadata's source and outcome as the session log's background records carry them.
inline session::BgSource session_source(tevra::background::BgSource s) {
  return static_cast<session::BgSource>(static_cast<std::uint8_t>(s));
}
inline session::BgOutcome session_outcome(const tevra::background::BgOutcome& o) {
  if (std::holds_alternative<tevra::background::BgCompleted>(o)) return session::BgCompleted{};
  if (const auto* f = std::get_if<tevra::background::BgFailed>(&o)) return session::BgFailed{f->error};
  return session::BgCancelled{};
}

}  // namespace tevra::agent::background

namespace tevra::tools {

// What ToolSharedHandles::background_agents points at: the shared hub and, in the main agent
// only, the spawner (a sub-agent never starts agents itself).
struct BackgroundAgents {
  std::shared_ptr<agent::background::BackgroundHub> hub;
  std::shared_ptr<agent::background::SiblingSpawner> spawner;
};

}  // namespace tevra::tools
