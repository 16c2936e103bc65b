/*
 * Runs git through run_own_git and hands the result back in two forms: raw output with the exit
 * status, or text judged into a result or an error message. Both pass through git_run, whose flag
 * alone separates a fetch from an ordinary run.
 */
#include "core/tools/git_run.h"

#include <vector>

#include "core/base/utf8.h"
#include "core/platform/git_process.h"

namespace tevra::tools {

namespace {

std::expected<GitRunOutput, platform::SpawnError> git_run(const std::filesystem::path& dir,
                                                          std::span<const std::string> args, bool reaching) {
  platform::OwnGitRun how;
  how.cwd = dir;
  how.stderr_mode = platform::Stdio::pipe;
  // Off for ordinary commands; worktree_git_fetch alone turns it on.
  how.reaches_other_repository = reaching;
  auto run = platform::run_own_git(args, how);
  if (!run) return std::unexpected(run.error());
  GitRunOutput out;
  out.stdout_bytes = std::move(run->captured.out);
  out.stderr_bytes = std::move(run->captured.err);
  // When the run carries no status, a default-built one stands in, so callers get a status in
  // either case.
  out.status = run->status.value_or(platform::ExitStatus{});
  return out;
}

}  // namespace

std::expected<GitRunOutput, platform::SpawnError> worktree_git_run(const std::filesystem::path& dir,
                                                                   std::span<const std::string> args) {
  return git_run(dir, args, false);
}

std::expected<GitRunOutput, platform::SpawnError> worktree_git_fetch(const std::filesystem::path& dir,
                                                                     std::span<const std::string> args) {
  return git_run(dir, args, true);
}

std::expected<std::string, std::string> git_run_in(const std::filesystem::path& dir,
                                                   std::span<const std::string> args) {
  std::string joined;
  // For messages only, and without quoting: {"log", "-n 1"} reads "log -n 1". Git itself gets the
  // separate arguments.
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  auto out = worktree_git_run(dir, args);
  if (!out) return std::unexpected("git " + joined + ": " + out.error().to_string());
  if (!out->status.success()) {
    return std::unexpected("git " + joined +
                           " failed: " + std::string(base::trim_ws(base::utf8_lossy(out->stderr_bytes))));
  }
  return base::utf8_lossy(out->stdout_bytes);
}

std::expected<std::string, std::string> git_run_in(const std::filesystem::path& dir,
                                                   std::initializer_list<std::string> args) {
  // The span only points at its strings, so this vector has to outlive the call.
  const std::vector<std::string> list(args);
  return git_run_in(dir, std::span<const std::string>(list));
}

}  // namespace tevra::tools
