// Running the git program so that it can never stop to ask for credentials: the worktree tools,
// the worktree command and the agent's workspace services use it.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/platform/process.h"

namespace tevra::tools {

struct GitRunOutput {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `git <args>` in `dir` as pavix runs git for itself (platform/git_process.h: no prompts, no
// program the repository's configuration names), and waits for it. The exit status is not
// interpreted.
std::expected<GitRunOutput, platform::SpawnError> worktree_git_run(const std::filesystem::path& dir,
                                                                   std::span<const std::string> args);

// The same run for a command whose purpose is to reach another repository (the worktree tools'
// fetch of a base branch): the only kind given transports (platform/git_process.h).
std::expected<GitRunOutput, platform::SpawnError> worktree_git_fetch(const std::filesystem::path& dir,
                                                                     std::span<const std::string> args);

// The same run, judged: standard output (lossy UTF-8) on success; otherwise
// "git <args joined by blanks>: <system error>" when git cannot start, or
// "git <args> failed: <standard error, lossy UTF-8, trimmed>" when it exits unsuccessfully.
std::expected<std::string, std::string> git_run_in(const std::filesystem::path& dir, std::span<const std::string> args);
std::expected<std::string, std::string> git_run_in(const std::filesystem::path& dir,
                                                   std::initializer_list<std::string> args);

}  // namespace tevra::tools
