// Shell commands outside the foreground: run_bash with `background: true` or a known long-running
// command, and a foreground command that outlives its blocking budget. Each becomes a task of the
// background store (its folder with meta.json, the `log` its output is appended to, and the
// `process` file), is watched until it ends, and its end wakes the main agent with the exit
// status and the tail of the log. Used by run_bash and the shared command runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/background/bg_shells.h"
#include "core/platform/file_guard.h"
#include "core/protocol/events.h"
#include "core/provider/agent_types.h"
#include "core/tools/shell/shell_run.h"
#include "core/tools/shell/stream_capture.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// What ToolSharedHandles::background_shells points at: the way a finished background command
// reaches the main agent. Set by the front end's launch; a context without it starts background
// commands all the same, but nobody is woken when they end.
struct BackgroundShells {
  // The main agent's command sender; none once the front end has let the agent go.
  std::function<std::optional<protocol::CommandSender>()> main_agent;
};

}  // namespace tevra::tools

namespace tevra::tools::shell {

// The environment variable that sets the foreground budget in milliseconds (for tests).
inline constexpr const char* kForegroundBudgetEnv = "TEVRA_BASH_BLOCKING_BUDGET_MS";
// How long a foreground run_bash command may run before it moves to the background: 10 s, or
// a positive whole number of milliseconds from kForegroundBudgetEnv.
std::chrono::milliseconds foreground_budget();

// The environment variable that sets how many background shells may run at once.
inline constexpr const char* kMaxBackgroundShellsEnv = "TEVRA_MAX_BACKGROUND_SHELLS";
inline constexpr std::size_t kDefaultBackgroundShells = 16;
// How many shells of this session run in the background at once (started there, moved there,
// or what a foreground command left running): 16, or a whole number from 1 to 256 from
// kMaxBackgroundShellsEnv.
std::size_t background_shells_limit();
// The refusal of a background start past that bound: the bound, how many run, how to free one.
std::string background_shells_busy_text(std::string_view tool_name, const background::BgShellsBusy& busy);

// Whether `command` runs a known long-running program (a dev server or a watcher): the package
// managers' dev|start|watch|serve scripts, vite, next dev, uvicorn, gunicorn, flask run, jupyter,
// rails server, cargo watch, tsc -w. Such a command starts in the background by itself.
bool auto_background_command(std::string_view command);

// Who a background command belongs to, from the call's context.
struct BackgroundOwner {
  std::string command;
  std::filesystem::path cwd;
  std::filesystem::path session_log_path;  // empty: no session log
  protocol::EventSender events;            // the calling agent's; used only during the call
  std::shared_ptr<BackgroundShells> shells;
  bool wakes = true;  // false for a dispatched worker: the main agent is not its to wake
  // The watch over the files that hold the user's rules (rule_file_watch.h), closed once nothing
  // of the command is left (what it left running included); none for a command the user typed.
  std::shared_ptr<platform::FileWatch> rule_watch;

  // Whether the end of a command of this owner reaches the main agent.
  bool can_wake() const { return wakes && shells && shells->main_agent; }
};
BackgroundOwner background_owner_of(const ToolContext& context, std::string command);

// Starts `req.script` detached: a session and process group of its own, standard input from
// /dev/null, standard output and standard error through one pipe that a pump of ours appends to
// the new task's log (at most `req.output_file_limit` bytes of it), the child environment of a
// foreground command. Nothing starts when the call is already cancelled, or when as many
// background shells run as may (the refusal names the bound); a cancellation that arrives while
// the task is being set up ends it again.
std::expected<BackgroundTask, provider::AgentError> start_background_command(const ShellRunRequest& req,
                                                                             const BackgroundOwner& owner);

// A foreground command's two streams, in the order they arrive, in a file of the background
// root: the log it keeps when it moves to the background, removed when it ends in the
// foreground.
class PendingOutput {
 public:
  // None when the background root cannot be made or written. The file keeps at most `limit`
  // bytes of the output.
  static std::optional<PendingOutput> create(std::uint64_t limit);
  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  ~PendingOutput();

  const std::shared_ptr<OutputLog>& log() const { return log_; }
  // The file is the task's now: it is not removed.
  std::filesystem::path release();

 private:
  PendingOutput(std::filesystem::path path, std::shared_ptr<OutputLog> log);
  std::filesystem::path path_;
  std::shared_ptr<OutputLog> log_;
};

// A running foreground command, handed to the background.
struct MovingCommand {
  platform::Child child;
  PendingOutput output;
  // Drains the command's output pumps into the log once it has ended.
  std::move_only_function<void()> drain;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
// Records the task of a command still running and has it watched. On failure (as many
// background shells run as may, or the task cannot be recorded) the command is handed back, to
// go on in the foreground (without a pending log).
std::expected<BackgroundTask, MovingCommand> move_to_background(MovingCommand command, const BackgroundOwner& owner,
                                                                const async::CancelToken& cancel);

// What a foreground command of the model left running when it ended, however it detached (`child`,
// whose program has ended, still holds it under its keeper), stays the session's until it has
// gone or the session ends; the command's watch (`rule_watch`, none: nothing to watch) stays open
// as long, and closes then. When as many background shells run as may, it is ended instead, and
// the answer is false.
bool keep_leftovers(platform::Child child, std::shared_ptr<platform::FileWatch> rule_watch);

// The line a finished command's transcript starts with: "$ <command> (exit 0)", or
// "$ <command> → <outcome>" ("exit code 3", "killed by signal 9 (SIGKILL)", "timed out").
std::string background_transcript(std::string_view command, const background::BgShellEnd& end, std::string_view tail);
// The end of a log: at most `max_bytes`, starting at a line's start when cut, as text.
std::string read_log_tail(const std::filesystem::path& log_path, std::size_t max_bytes);
// How much of the log a wake carries.
inline constexpr std::size_t kWakeTailBytes = 4000;

}  // namespace tevra::tools::shell
