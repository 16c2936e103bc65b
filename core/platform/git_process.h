// How pavix starts git for its own work (the turn's working-tree baseline, the prompt's
// repository facts, the worktree tools, skill and plugin sources, the status line, /diff): a
// repository's configuration must not get a program of its choosing run by it, and git must never
// stop to ask for anything.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/process.h"

namespace tevra::platform {

// `git` and `args` with global options in front that keep git from running what a repository
// names: the file-system monitor off, hooks off (core.hooksPath=/dev/null), no pager, the `ext::`
// transport refused; after a subcommand that can show diffs (diff, log, show, stash show ...),
// --no-ext-diff and --no-textconv. `args` starts with the subcommand or with global options
// (-C dir, -c key=value).
std::vector<std::string> own_git_argv(std::span<const std::string> args);

// One setting as `git config --list --show-scope` gives it.
struct GitSetting {
  std::string scope;  // "system", "global", "local", "worktree", "command"
  std::string key;    // as git lists it: section and variable in lower case
  std::string value;  // empty for a bare boolean key
};

// Every setting git sees in `cwd` (our folder when nullopt), read with git itself (which starts no
// program for it); `global_args` (-C dir ...) go in front. nullopt when git cannot tell.
std::optional<std::vector<GitSetting>> read_git_settings(std::optional<std::filesystem::path> cwd,
                                                         std::span<const std::string> global_args = {});

// How own_git_spawn_options treats the clean, smudge and process filters that a repository's own
// settings name.
enum class RepositoryFilters {
  kTurnOff,  // read the settings first and empty each such filter
  kNoneSet,  // a repository just cloned by us: its settings name none
};

// Options for running `git <args>` in `cwd` (our folder when nullopt): git as found on the user's
// PATH (never in a folder put ahead of PATH for the model's commands), own_git_argv, with the
// repository's own filters turned off (as `filters` says) for commands that may read or write the
// working tree; standard input from /dev/null; an environment without prompts
// (GIT_TERMINAL_PROMPT=0, empty GIT_ASKPASS and SSH_ASKPASS, GIT_PAGER=cat). Output modes are the
// caller's.
SpawnOptions own_git_spawn_options(std::span<const std::string> args,
                                   std::optional<std::filesystem::path> cwd = std::nullopt,
                                   RepositoryFilters filters = RepositoryFilters::kTurnOff);

// How run_own_git runs one git command. Each caller keeps its own limits: a call on the UI thread
// or in a permission check must not wait for a slow repository, an install may take as long as it
// takes.
struct OwnGitRun {
  std::optional<std::filesystem::path> cwd;  // our folder when nullopt
  RepositoryFilters filters = RepositoryFilters::kTurnOff;
  // How long reading git's output may take, and then how long its exit; nullopt waits for as long
  // as git runs. Past either limit git's process group is killed and the result has no status.
  std::optional<std::chrono::milliseconds> read_limit;
  std::optional<std::chrono::milliseconds> exit_limit;
  std::optional<std::size_t> max_bytes;  // per stream kept; the rest is read and dropped
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::null;
  std::vector<std::pair<std::string, std::string>> env;  // set over the quiet environment
  std::optional<std::chrono::milliseconds> kill_grace;   // Child's default when nullopt
  // Called with git's process group once it runs (a cancel that kills the group, say); the
  // function it returns is called once git has exited and before it is reaped, so the group id
  // cannot be taken by another process while the watch may still use it.
  std::function<std::function<void()>(pid_t group)> watch;
};

struct OwnGitOutput {
  std::optional<ExitStatus> status;  // nullopt when a limit ran out or git could not be waited for
  CapturedOutput captured;
};

// Starts `git <args>` with own_git_spawn_options, reads what it writes, waits for its exit.
// Fails only when git cannot be started; the exit status is the caller's to judge.
std::expected<OwnGitOutput, SpawnError> run_own_git(std::span<const std::string> args, const OwnGitRun& how = {});

}  // namespace tevra::platform
