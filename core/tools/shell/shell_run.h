// One shell command from spawn to rendered output, shared by run_bash and verify: the child in a
// process group of its own, its output pumped into captures and spill files, and a wait that
// ends on exit, the time limit or the user's interrupt. On the time limit or an interrupt the
// whole group is terminated (SIGTERM, a short grace, SIGKILL), so nothing the command started
// keeps running or writing after the answer; what a command that ended of itself left running is
// handed on, still kept. For run_bash a command that outlives its foreground budget is moved to
// the background instead (background_shell.h) and the wait ends there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/protocol/events.h"
#include "core/async/cancel_token.h"
#include "core/platform/process.h"
#include "core/provider/agent_types.h"
#include "core/tools/shell/stream_capture.h"

namespace tevra::tools::shell {

struct BackgroundOwner;  // background_shell.h

// A command that runs in the background: its pid and the absolute path of its log.
struct BackgroundTask {
  std::int32_t pid = 0;
  std::filesystem::path log_path;
};

struct ShellRunRequest {
  std::string tool_name;  // "run_bash" or "verify": the prefix of its messages
  std::string script;     // given to build_bash_command
  std::filesystem::path cwd;
  std::optional<std::string> managed_dir;
  bool capture_stderr = true;               // false sends standard error to /dev/null
  std::optional<std::string> live_call_id;  // live partial output with this call id
  protocol::EventSender events;
  std::chrono::milliseconds limit{120000};
  std::filesystem::path session_log_path;
  async::CancelToken cancel;
  std::chrono::milliseconds kill_grace{1000};
  // run_bash: a command still running after this long leaves the foreground (its task recorded
  // and reported for `background_owner`, which must then be set) and the call answers with what
  // it printed so far. It keeps its time limit. None: it runs in the foreground to its end.
  std::optional<std::chrono::milliseconds> foreground_budget;
  const BackgroundOwner* background_owner = nullptr;
  // What a command that ended of itself left running (however it detached) goes here, still
  // under its keeper, rather than run on unkept. None: it is let go, as for a command the user
  // typed.
  // (False: it could not be kept, and was ended.)
  std::function<bool(platform::Child)> keep_leftovers;
  // The most of the command's output written to each of its files (spill files, its log).
  std::uint64_t output_file_limit = kOutputFileLimit;
};

struct ShellRunOutcome {
  std::optional<int> exit_code;  // none when a signal ended the shell
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  double elapsed_seconds = 0;
  // Set when the command moved to the background: it still runs, the texts are its output so far.
  std::optional<BackgroundTask> moved;
  // What the command left running went to `keep_leftovers`, or was ended there.
  bool leftovers_kept = false;
  bool leftovers_ended = false;
};

provider::AgentError tool_error(std::string message);

// Fails with the lookup's text when bash is missing, "<tool>: spawn: <os text>", or cancelled.
std::expected<ShellRunOutcome, provider::AgentError> run_shell_command(const ShellRunRequest& request);

}  // namespace tevra::tools::shell
