#include "core/tools/git_run.h"

#include <vector>

#include "core/base/utf8.h"
#include "core/platform/git_process.h"

namespace tevra::tools {

std::expected<GitRunOutput, platform::SpawnError> worktree_git_run(const std::filesystem::path& dir,
                                                                  std::span<const std::string> args) {
  platform::SpawnOptions options = platform::own_git_spawn_options(args, dir);
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  auto captured = platform::read_output(*child);
  GitRunOutput out;
  out.stdout_bytes = std::move(captured.out);
  out.stderr_bytes = std::move(captured.err);
  auto status = child->wait();
  out.status = status.value_or(platform::ExitStatus{});
  return out;
}

std::expected<std::string, std::string> git_run_in(const std::filesystem::path& dir,
                                                   std::span<const std::string> args) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  auto out = worktree_git_run(dir, args);
  if (!out) return std::unexpected("git " + joined + ": " + out.error().to_string());
  if (!out->status.success()) {
    return std::unexpected("git " + joined + " failed: " +
                           std::string(base::trim_ws(base::utf8_lossy(out->stderr_bytes))));
  }
  return base::utf8_lossy(out->stdout_bytes);
}

std::expected<std::string, std::string> git_run_in(const std::filesystem::path& dir,
                                                   std::initializer_list<std::string> args) {
  const std::vector<std::string> list(args);
  return git_run_in(dir, std::span<const std::string>(list));
}

}  // namespace tevra::tools
