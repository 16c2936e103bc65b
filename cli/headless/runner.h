// The headless runner: carries one `-p` run over an agent that start-up has spawned. It sends the
// prompt, writes every agent event as plain text or as server-sent events, bridges the agent's
// requests to the host (SSE) or refuses them (plain), waits for the end of the turn and for
// background work, runs the ending step and returns the exit code. Called by the headless road.
#pragma once

#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/headless/output.h"
#include "core/protocol/events.h"
#include "core/agent/spawner.h"
#include "core/async/cancel_token.h"
#include "core/hooks/runner.h"
#include "core/session/writer.h"
#include "core/tools/todo_store.h"
#include "core/tools/tool.h"

namespace tevra::http {
class Client;
}

namespace tevra::cli::headless {

namespace fs = std::filesystem;

// How long the ending step waits for the cancelled agent to end on its own.
inline constexpr auto kAgentEndWait = std::chrono::milliseconds(250);

struct HeadlessOptions {
  bool sse = false;
  bool verbose = false;
  // The agent allows everything without asking (--yolo): requests are allowed at once.
  bool bypass_permissions = false;
  // The session log: its name gives the session id, and the ending step reaps by it.
  std::optional<fs::path> session_log_path;
  // Tool name to permission class, for the plain-mode refusal line.
  std::map<std::string, protocol::PermissionClass> tool_classes;
  // The task ids of the run's background agents still at work, asked when the run ends (the
  // run's own view lags behind: an agent dispatched just before an interrupt may not have been
  // announced yet). Absent: the run goes by the agents it saw start.
  std::function<std::vector<std::string>()> running_background_agents;
  // Stops every background agent still at work, without waking the main agent for it: the run
  // calls it when the host that asked for them has left (its input closed) and only they keep
  // the run going. Absent: they are stopped when the run lets go of them.
  std::function<void()> stop_background_agents;
  // See agent_end_wait.
  std::chrono::milliseconds agent_end_wait = kAgentEndWait;
  // The same after an interrupt (Ctrl-C, a signal from the host), see session_end_wait: the user
  // asked to stop, so the notification hooks still running are not waited for.
  std::chrono::milliseconds interrupted_end_wait = kAgentEndWait;
};

// kAgentEndWait, and on top as long as the SessionEnd handlers may take: the agent runs them as it
// ends, after its front end cancelled it.
std::chrono::milliseconds session_end_wait(const hooks::HookRunner* hooks);
// session_end_wait, and on top as long as the notification hooks still running may take: the
// agent waits for them as it ends. A run's last step may have started them a moment before.
std::chrono::milliseconds agent_end_wait(const hooks::HookRunner* hooks);

struct HeadlessIo {
  int in_fd = STDIN_FILENO;
  int out_fd = STDOUT_FILENO;
  int err_fd = STDERR_FILENO;
  // Cancelled on Ctrl-C. When absent, the run watches SIGINT, SIGTERM and SIGHUP itself.
  std::optional<async::CancelToken> interrupt;
};

// An exit code (0, 1, 130), or the I/O error that ended the run (the entry prints it, exit 1).
using HeadlessResult = std::expected<int, HeadlessError>;

// Runs the whole turn over `agent`, which must be freshly spawned and not yet prompted. SIGPIPE
// is ignored from here on, so a closed output is an error, not a death.
HeadlessResult run_headless(const HeadlessOptions& options, agent::AgentHandle agent, protocol::cmd::Prompt prompt,
                            HeadlessIo io = {});

// Why a turn that ended at the output limit (max_tokens) or for another reason of the model's
// gave no full answer: one line for standard error, ending in a line feed.
std::string stop_reason_line(const protocol::StopReason& reason);

// The session id a log path gives: its file name without the extension, none for the disabled
// session ("disabled-session") or no log.
std::optional<std::string> session_id_from_log_path(const std::optional<fs::path>& log_path);

// Every tool's name and permission class.
std::map<std::string, protocol::PermissionClass> tool_classes_from(const std::vector<tools::ToolHandle>& tools);

// The prompt command of a run: the text without its attachment block, trimmed, and the images it
// references, loaded in order. The failures (one message each) when any could not be used; the
// run then ends before the agent starts (write_attachment_failures, exit 1).
std::expected<protocol::cmd::Prompt, std::vector<std::string>> build_prompt_command(std::string_view prompt_text,
                                                                                    const http::Client& client,
                                                                                    const async::CancelToken& cancel);
// A task list left from an earlier run with nothing in progress is stale: it is emptied and a
// todo_list_reset record (at `now_ms`) is appended. A failed append is only logged. True when the
// list was retired.
bool retire_stale_todos(tools::TodoStore& todos, session::SharedSessionWriter& writer, std::uint64_t now_ms);

// Each message and a line feed on `err_fd`; returns the exit code 1.
int write_attachment_failures(int err_fd, const std::vector<std::string>& failures);

}  // namespace tevra::cli::headless
