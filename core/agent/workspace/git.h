// Two small repository operations of the agent: reading where HEAD points straight from git's
// files (start-up and prompt intake record it), and running the git program so that it can never
// stop to ask for credentials (the worktree tools and the worktree command).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/tools/git_run.h"

namespace tevra::agent::workspace {

namespace fs = std::filesystem;

// What HEAD holds (a commit id, or whatever a detached HEAD holds) for the working tree whose
// top is `dir`; none below the top, outside a repository, or when the ref cannot be resolved.
// No parent folder is searched and git is not started.
std::optional<std::string> git_head_resolve(const fs::path& dir);

// The no-prompt git runner lives with the tools that need it.
using tools::GitRunOutput;
using tools::worktree_git_run;

}  // namespace tevra::agent::workspace
