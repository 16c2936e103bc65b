#include "core/agent/slash/git_run.h"

#include "core/base/utf8.h"
#include "core/platform/process.h"

namespace tevra::agent::slash {

std::expected<GitOutput, std::string> git_run(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  platform::SpawnOptions opts;
  opts.argv.push_back("git");
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = dir;
  std::vector<std::string> env = platform::current_environment();
  platform::set_env_entry(env, "GIT_TERMINAL_PROMPT", "0");
  platform::set_env_entry(env, "GIT_ASKPASS", "");
  opts.env = std::move(env);
  opts.stdin_mode = platform::Stdio::null;
  opts.stdout_mode = platform::Stdio::pipe;
  opts.stderr_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(opts);
  if (!child) return std::unexpected(child.error().to_string());
  platform::CapturedOutput captured = platform::read_output(*child);
  std::optional<platform::ExitStatus> status = child->wait();
  GitOutput out;
  if (status) out.exit_code = status->code;
  out.out = std::move(captured.out);
  out.err = std::move(captured.err);
  return out;
}

std::string git_diff_text(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto inside = git_run(dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || !inside->success() || base::trim_ws(inside->out) != "true") {
    return "(`" + dir.string() +
           "` is not inside a git repository — `/diff` runs `git diff` and needs a tracked workspace)";
  }
  std::vector<std::string> diff_args{"diff"};
  diff_args.insert(diff_args.end(), args.begin(), args.end());
  auto diff = git_run(dir, diff_args);
  if (!diff) return "failed to run git diff: " + diff.error();
  if (!diff->success()) {
    std::string out = "`git diff` exited with status " +
                      (diff->exit_code ? std::to_string(*diff->exit_code) : std::string("unknown"));
    std::string_view err = base::trim_ws(diff->err);
    if (!err.empty()) out += "\n" + std::string(err);
    return out;
  }
  if (base::trim_ws(diff->out).empty()) {
    if (args.empty()) return "(working tree has no unstaged changes)";
    std::string joined;
    for (const std::string& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    return "(no unstaged changes for: " + joined + ")";
  }
  return base::utf8_lossy(diff->out);
}

}  // namespace tevra::agent::slash
