// How pavix starts git for its own work (the turn's working-tree baseline, the prompt's
// repository facts, the worktree tools, skill and plugin sources, the status line, /diff): no
// settings file, the user's or the repository's, may get a program of its choosing run by it, and
// git must never stop to ask for anything.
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

// `git` and `args` with global options in front that keep git from starting what any settings
// file names: the file-system monitor off, hooks off (core.hooksPath=/dev/null), no attributes file
// of the user's, no credential helper or password program, ssh in batch mode, no pager, no
// submodule recursion, no signature check, no automatic gc (which transports git may use is
// said by run_own_git's environment); after a subcommand that can show diffs (diff, log, show,
// stash show ...), --no-ext-diff and --no-textconv; after those and status, --ignore-submodules=dirty
// (a submodule's own settings are never read); after clone, fetch and ls-remote the plain
// upload-pack. `args` starts with the subcommand or with global options (-C dir, -c key=value).
std::vector<std::string> own_git_argv(std::span<const std::string> args);

// How run_own_git runs one git command. Each caller keeps its own limits: a call on the UI thread
// or in a permission check must not wait for a slow repository, an install may take as long as it
// takes.
struct OwnGitRun {
  std::optional<std::filesystem::path> cwd;  // our folder when nullopt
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
  // Whether reaching another repository is what the run is for (a clone, a fetch, the steps of an
  // install that fill the partial clone it made). Only such a run gets transports, and only the
  // plain ones (file, git, http, https, ssh), with pavix's own upload-pack, receive-pack and ssh
  // whatever a settings file names. Every other run has every transport closed by
  // GIT_ALLOW_PROTOCOL, which outranks each `protocol.*` setting: git in a partial clone then
  // fails on an object it lacks, naming it, instead of fetching it.
  bool reaches_other_repository = false;
};

struct OwnGitOutput {
  std::optional<ExitStatus> status;  // nullopt when a limit ran out or git could not be waited for
  CapturedOutput captured;
};

// Starts `git <args>` in `how.cwd` (our folder when nullopt), reads what it writes, waits for its
// exit: git as found on the user's PATH (never in a folder put ahead of PATH for the model's
// commands), own_git_argv, standard input from /dev/null, an environment without prompts
// (GIT_TERMINAL_PROMPT=0, empty GIT_ASKPASS and SSH_ASKPASS, GIT_PAGER=cat).
//
// Except for `config` itself, git first lists its settings there (`config --list`), and the run
// reads none of the user's settings files (GIT_CONFIG_GLOBAL=/dev/null, GIT_CONFIG_NOSYSTEM,
// GIT_ATTR_NOSYSTEM), nor what secrets.env set, nor any GIT_ variable of our environment but
// the few that name no program, file or repository (GIT_EXEC_PATH, GIT_CONFIG_PARAMETERS,
// GIT_SSH_COMMAND, GIT_DIR ... are left out): own_git_config_entries gives it the settings it keeps
// and the filters it empties. When the listing fails, so that what the files name cannot be
// turned off, git is not run: the listing's outcome is the result (its standard error when `how`
// pipes it, never its output).
//
// Fails only when git cannot be started; the exit status is the caller's to judge.
//
// Where the kernel can hold a child to a list of programs (exec_limit.h), every run is held to
// git and its own programs (and ssh and the shell for a run that reaches another repository),
// so that what no listing shows (a setting written between the listing and the run, an attribute
// naming a filter) cannot start anything else either; a git that cannot run so runs without.
// Where git's own programs lie, and whether git runs held, is learnt by the first run of the
// process (one git process, held), not at start-up. Settings the run may read that
// the listing did not (where the repository's include directives lead whatever their condition,
// every worktree's own settings file for `worktree`) are read too, and their filters emptied;
// where a directive leads cannot be told, or such a file cannot be read, git does not run.
std::expected<OwnGitOutput, SpawnError> run_own_git(std::span<const std::string> args, const OwnGitRun& how = {});

// Where pavix's own git is looked up: "git" in each absolute PATH folder up to the one that holds
// it (a file put in an earlier one would be run instead), all of them when none does.
std::vector<std::string> own_git_places();

// Whether the runs of run_own_git are held to git's own programs (the kernel can, and git runs
// so). Learns it when no run has yet: a git process.
bool own_git_exec_limited();

// Called once for each git found to run unheld (the kernel cannot hold it, or git does not run
// so), by the run that finds it: the start-up's warning, given without a git process of its own.
void set_own_git_unheld_report(std::function<void()> report);

// Tests only: whether runs are held to git's own programs where the kernel can (on by default).
void set_own_git_exec_limit(bool on);

}  // namespace tevra::platform
