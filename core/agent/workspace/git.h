// Two small repository operations of the agent: reading where HEAD points straight from git's
// files (start-up and prompt intake record it), and running the git program so that it can never
// stop to ask for credentials (the worktree tools and the worktree command).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/platform/process.h"

namespace tevra::workspace {

namespace fs = std::filesystem;

// What HEAD holds (a commit id, or whatever a detached HEAD holds) for the working tree whose
// top is `dir`; none below the top, outside a repository, or when the ref cannot be resolved.
// No parent folder is searched and git is not started.
std::optional<std::string> git_head_resolve(const fs::path& dir);

struct GitRunOutput {
  platform::ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs `git <args>` in `dir` with GIT_TERMINAL_PROMPT=0, an empty GIT_ASKPASS and standard input
// from /dev/null, and waits for it. The exit status is not interpreted.
std::expected<GitRunOutput, platform::SpawnError> worktree_git_run(const fs::path& dir,
                                                                  std::span<const std::string> args);

}  // namespace tevra::workspace
