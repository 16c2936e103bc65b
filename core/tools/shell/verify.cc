#include "core/tools/shell/verify.h"

#include "core/json/json.h"
#include "core/tools/shell/background_shell.h"
#include "core/tools/shell/rule_file_watch.h"
#include "core/tools/shell/shell_run.h"

namespace tevra::tools::shell {
namespace {
struct VerifyInput {
  std::string cmd;
};
}  // namespace
}  // namespace tevra::tools::shell

namespace tevra::json {
template <>
struct Describe<tevra::tools::shell::VerifyInput> {
  using R = tevra::tools::shell::VerifyInput;
  static constexpr std::string_view name = "VerifyInput";
  static inline const auto fields = std::tuple{field("cmd", &R::cmd)};
};
}  // namespace tevra::json

namespace tevra::tools::shell {

using nlohmann::json;

ToolCallText VerifyTool::call(json input, const ToolContext& context) const {
  auto parsed = tevra::json::read_json_value<VerifyInput>(input);
  if (!parsed) return std::unexpected(tool_error("verify: invalid input: " + parsed.error().to_string()));
  ShellRunRequest req;
  req.tool_name = "verify";
  // Grouped so that everything the command writes to standard error lands in standard output.
  req.script = "{\n" + parsed->cmd + "\n} 2>&1";
  req.cwd = context.working_dir;
  if (options_.managed_dir) req.managed_dir = options_.managed_dir(context);
  req.capture_stderr = false;
  req.events = context.events;
  req.limit = limit_;
  req.session_log_path = context.session_log_path;
  req.cancel = context.cancel;
  // The files that hold the user's rules are watched as for run_bash.
  const auto watch = watch_rule_files(context);
  // What it leaves running stays the session's, watched, as for run_bash.
  if (!context.user_command) {
    req.keep_leftovers = [watch](platform::Child child) { return keep_leftovers(std::move(child), watch); };
  }
  auto run = run_shell_command(req);
  if (run && run->leftovers_kept) {
    check_rule_watches(context);
  } else {
    close_rule_watch(watch, context);
  }
  if (!run) return std::unexpected(std::move(run.error()));
  std::string text = "exit code: " + std::to_string(run->exit_code.value_or(-1)) + "\n" + run->stdout_text;
  if (std::string notice = take_put_back_notice(); !notice.empty()) text += "\n\n" + notice;
  return text;
}

}  // namespace tevra::tools::shell
