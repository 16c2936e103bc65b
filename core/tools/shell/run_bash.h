// run_bash: the model's general shell tool. Refuses critical commands and commands that keep
// failing (the repeated-failure breaker), runs one command line through bash in the session
// folder with a 1..600 s limit, streams its lines to the front end and answers with one compact
// JSON object of exit code, stdout and stderr. Long-running commands (asked for with
// `background`, or recognised) start in the background, and a command that outlives the
// foreground budget moves there; the answer then gives its pid and log path.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/tools/shell/shell_options.h"
#include "core/tools/tool.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools::shell {

inline constexpr std::string_view kRetryOverride = "TEVRA_RETRY_OVERRIDE=1";

struct RunBashInput {
  std::string command;
  std::uint64_t timeout = 120;
  bool background = false;
};
// The error is the record reader's message.
std::expected<RunBashInput, std::string> read_run_bash_input(const nlohmann::json& input);
// The given seconds held to 1..600.
std::uint64_t effective_timeout(std::uint64_t seconds);
// "net:<host[:port]><path>" for the first curl or wget URL, else "cmd:<normalized command>".
std::string failure_fingerprint(std::string_view command);
// Whether the command starts with the override prefix followed by white space.
bool has_retry_override(std::string_view command);

struct ShellRunOutcome;
struct BackgroundTask;
// The compact JSON answer: exit_code (null without one), stderr, stdout, then timed_out or, for
// a run of 30 s or more, the hint.
std::string run_bash_result_text(ShellRunOutcome outcome);
// The answer for a command started in the background: background, log_path, note, pid (and
// auto_background when a known long-running pattern put it there); the note tells whether the
// end will be reported.
std::string background_started_text(const BackgroundTask& task, bool automatic, bool notified);
// The answer for a command moved out of the foreground after `budget`: exit_code null, log_path,
// moved_to_background, note, pid, and its output so far in stderr and stdout.
std::string moved_result_text(ShellRunOutcome run, std::chrono::milliseconds budget, std::uint64_t timeout_seconds);

class RunBashTool final : public BuiltinTool {
 public:
  explicit RunBashTool(ShellToolsOptions options = {});

  std::string input_summary(const nlohmann::json& input) const override {
    return tool_member_summary(input, "command");
  }
  ToolCallText call(nlohmann::json input, const ToolContext& context) const override;
  // As `call`, and a command that ended with a non-zero exit code or ran out of time is marked as
  // having gone nowhere: the model reads its result as usual, the repeat guard counts no
  // progress for it.
  ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const override;

 private:
  ToolCallText run_command(nlohmann::json input, const ToolContext& context, bool* failed) const;
  ShellToolsOptions options_;
  std::shared_ptr<ShellFailureCounts> own_counts_ = std::make_shared<ShellFailureCounts>();
};

}  // namespace tevra::tools::shell
