#include "core/platform/git_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/platform/git_own_settings.h"

namespace tevra::platform {
namespace {

constexpr std::chrono::milliseconds kSettingsTimeout = std::chrono::seconds(10);
constexpr std::size_t kSettingsBytes = 16u << 20;

// Settings in front of every run, in the command scope, where they win over every settings
// file: nothing a file names is started (monitor, hooks, password and credential programs, an
// attributes file of the user's that could name a filter, submodule recursion into settings of
// their own, signature checks, a gc left running), ssh never asks, and only the plain transports
// are allowed (the `ext::` transport and remote helpers a URL or `remote.<name>.vcs` names run
// programs of their choosing).
constexpr std::array<std::string_view, 18> kOwnSettings{
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "core.attributesFile=/dev/null",
    "core.askPass=",
    "core.sshCommand=ssh -o BatchMode=yes",
    "credential.helper=",
    "submodule.recurse=false",
    "fetch.recurseSubmodules=false",
    "status.submoduleSummary=false",
    "log.showSignature=false",
    "gc.auto=0",
    "maintenance.auto=false",
    "protocol.allow=never",
    "protocol.file.allow=user",
    "protocol.git.allow=always",
    "protocol.http.allow=always",
    "protocol.https.allow=always",
    "protocol.ssh.allow=always",
};

// Subcommands that print diffs, where an external diff program or a text conversion filter
// would run.
constexpr std::array<std::string_view, 8> kDiffCommands{"diff",         "log",       "show",       "whatchanged",
                                                        "format-patch", "diff-tree", "diff-index", "diff-files"};

// Subcommands that reach another repository, whose `remote.<name>.uploadpack` names a program.
constexpr std::array<std::string_view, 2> kFetchCommands{"fetch", "ls-remote"};

// Variables of our environment that name a program for git, hand it settings, or point it at
// settings files; the runs of our own go without them.
constexpr std::array<std::string_view, 9> kDroppedVariables{
    "GIT_CONFIG_PARAMETERS", "GIT_CONFIG",      "GIT_CONFIG_SYSTEM", "GIT_EXTERNAL_DIFF",  "GIT_SSH",
    "GIT_SSH_COMMAND",       "GIT_SSH_VARIANT", "GIT_EDITOR",        "GIT_SEQUENCE_EDITOR"};

// Where the global options end: the subcommand's position in `args`.
std::size_t subcommand_at(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
  return i;
}

std::vector<std::string> quiet_environment() {
  auto env = current_environment();
  set_env_entry(env, "GIT_TERMINAL_PROMPT", "0");
  set_env_entry(env, "GIT_ASKPASS", "");
  set_env_entry(env, "SSH_ASKPASS", "");
  set_env_entry(env, "GIT_PAGER", "cat");
  return env;
}

// git as found on the user's PATH (absolute entries only), looked up once and kept for as long
// as PATH stays as it is: folders put ahead of PATH for the commands the model runs never reach
// it. "git" itself when none is found, so the spawn reports it missing.
std::string git_program() {
  static std::mutex mu;
  static std::optional<std::string> searched;  // the PATH of the last look-up
  static std::string program;
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::lock_guard lock(mu);
  if (searched == search) return program;
  program = "git";
  std::size_t pos = 0;
  while (pos <= search.size()) {
    std::size_t end = search.find(':', pos);
    if (end == std::string::npos) end = search.size();
    const std::string dir = search.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  searched = search;
  return program;
}

// The environment of a run that reads none of the user's settings files: the repository's own
// settings and `entries` (own_git_config_entries), given in the command scope.
std::vector<std::string> own_run_environment(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> env = quiet_environment();
  for (std::string_view name : kDroppedVariables) set_env_entry(env, name, std::nullopt);
  std::erase_if(env, [](const std::string& entry) {
    return entry.starts_with("GIT_CONFIG_KEY_") || entry.starts_with("GIT_CONFIG_VALUE_");
  });
  set_env_entry(env, "GIT_CONFIG_NOSYSTEM", "1");
  set_env_entry(env, "GIT_CONFIG_GLOBAL", "/dev/null");
  set_env_entry(env, "GIT_ATTR_NOSYSTEM", "1");
  // Set and empty: no proxy program, and core.gitProxy is not read either.
  set_env_entry(env, "GIT_PROXY_COMMAND", "");
  // Set and empty: a repository made here gets no template's files.
  set_env_entry(env, "GIT_TEMPLATE_DIR", "");
  set_env_entry(env, "GIT_CONFIG_COUNT", std::to_string(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    set_env_entry(env, "GIT_CONFIG_KEY_" + std::to_string(i), entries[i].first);
    set_env_entry(env, "GIT_CONFIG_VALUE_" + std::to_string(i), entries[i].second);
  }
  return env;
}

std::optional<std::chrono::milliseconds> at_most(std::optional<std::chrono::milliseconds> limit,
                                                 std::chrono::milliseconds bound) {
  return limit ? std::min(*limit, bound) : bound;
}

// Spawns `options` and reads, watches and waits for it as `how` says.
std::expected<OwnGitOutput, SpawnError> run_spawned(SpawnOptions options, const OwnGitRun& how) {
  assert(options.env.has_value());  // every run of our own has its environment made
  for (const auto& [name, value] : how.env) set_env_entry(*options.env, name, value);
  options.stdout_mode = how.stdout_mode;
  options.stderr_mode = how.stderr_mode;
  if (how.kill_grace) options.kill_grace = *how.kill_grace;
  auto child = Child::spawn(options);
  if (!child) return std::unexpected(child.error());
  std::function<void()> unwatch = how.watch ? how.watch(child->pgid()) : nullptr;
  OwnGitOutput result;
  ReadOptions read;
  read.timeout = how.read_limit;
  read.max_bytes = how.max_bytes;
  result.captured = read_output(*child, read);
  if (result.captured.timed_out) {
    if (unwatch) unwatch();
    child->kill_group();
    return result;
  }
  if (unwatch) {
    // Wait for the exit without reaping, so the group id stays ours until the watch is gone.
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    unwatch();
  }
  result.status = child->wait(how.exit_limit);
  if (!result.status) child->kill_group();
  return result;
}

}  // namespace

std::vector<std::string> own_git_argv(std::span<const std::string> args) {
  std::vector<std::string> argv{"git"};
  for (std::string_view setting : kOwnSettings) {
    argv.emplace_back("-c");
    argv.emplace_back(setting);
  }
  argv.emplace_back("--no-pager");
  std::size_t i = subcommand_at(args);
  argv.insert(argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())));
  if (i < args.size()) {
    argv.push_back(args[i]);
    const bool stash_show = args[i] == "stash" && i + 1 < args.size() && args[i + 1] == "show";
    if (stash_show) argv.push_back(args[++i]);
    const std::string_view sub = args[i];
    const bool diffs = stash_show || std::find(kDiffCommands.begin(), kDiffCommands.end(), sub) != kDiffCommands.end();
    if (diffs) {
      argv.emplace_back("--no-ext-diff");
      argv.emplace_back("--no-textconv");
    }
    if (diffs || sub == "status") argv.emplace_back("--ignore-submodules=dirty");
    if (std::find(kFetchCommands.begin(), kFetchCommands.end(), sub) != kFetchCommands.end()) {
      argv.emplace_back("--upload-pack=git-upload-pack");
    }
    ++i;
    argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return argv;
}

std::expected<OwnGitOutput, SpawnError> run_own_git(std::span<const std::string> args, const OwnGitRun& how) {
  SpawnOptions options;
  options.argv = own_git_argv(args);
  options.argv.front() = git_program();
  options.cwd = how.cwd;
  options.stdin_mode = Stdio::null;
  const std::size_t sub = subcommand_at(args);
  if (sub < args.size() && args[sub] == "config") {
    // Reading settings starts nothing, and must see them as any git there would.
    options.env = quiet_environment();
    return run_spawned(std::move(options), how);
  }
  std::vector<std::string> listing_args(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
  for (const char* a : {"config", "--list", "--show-scope", "-z"}) listing_args.emplace_back(a);
  OwnGitRun listing;
  listing.cwd = how.cwd;
  listing.read_limit = at_most(how.read_limit, kSettingsTimeout);
  listing.exit_limit = at_most(how.exit_limit, kSettingsTimeout);
  listing.max_bytes = kSettingsBytes;
  listing.stderr_mode = Stdio::pipe;
  listing.env = how.env;
  listing.kill_grace = how.kill_grace;
  listing.watch = how.watch;  // a cancel ends the listing as it would the run
  auto listed = run_own_git(listing_args, listing);
  if (!listed) return std::unexpected(listed.error());
  if (!listed->status || !listed->status->success() || listed->captured.out_truncated) {
    // What the settings name cannot all be turned off: git does not run. A listing cut short
    // counts as a limit that ran out.
    OwnGitOutput failed;
    failed.status = listed->captured.out_truncated ? std::nullopt : listed->status;
    failed.captured.timed_out = listed->captured.timed_out;
    if (how.stderr_mode == Stdio::pipe) failed.captured.err = std::move(listed->captured.err);
    return failed;
  }
  options.env = own_run_environment(own_git_config_entries(parse_git_settings(listed->captured.out)));
  return run_spawned(std::move(options), how);
}

}  // namespace tevra::platform
