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

namespace tevra::platform {
namespace {

constexpr auto kSettingsTimeout = std::chrono::seconds(10);

// Subcommands that print diffs, where an external diff program or a text conversion filter of
// the repository's configuration would run.
constexpr std::array<std::string_view, 8> kDiffCommands{"diff",         "log",       "show",       "whatchanged",
                                                        "format-patch", "diff-tree", "diff-index", "diff-files"};

// Subcommands that never read file contents of the working tree, so no filter can run.
constexpr std::array<std::string_view, 9> kNoFilterCommands{
    "config", "clone", "init", "rev-parse", "symbolic-ref", "ls-remote", "fetch", "version", "for-each-ref"};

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

}  // namespace

std::vector<std::string> own_git_argv(std::span<const std::string> args) {
  std::vector<std::string> argv{
      "git",       "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "protocol.ext.allow=never",
      "--no-pager"};
  std::size_t i = subcommand_at(args);
  argv.insert(argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())));
  if (i < args.size()) {
    argv.push_back(args[i]);
    const bool stash_show = args[i] == "stash" && i + 1 < args.size() && args[i + 1] == "show";
    if (stash_show) argv.push_back(args[++i]);
    if (stash_show || std::find(kDiffCommands.begin(), kDiffCommands.end(), args[i]) != kDiffCommands.end()) {
      argv.emplace_back("--no-ext-diff");
      argv.emplace_back("--no-textconv");
    }
    ++i;
    argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return argv;
}

std::optional<std::vector<GitSetting>> read_git_settings(std::optional<std::filesystem::path> cwd,
                                                         std::span<const std::string> global_args) {
  std::vector<std::string> args(global_args.begin(), global_args.end());
  for (const char* a : {"config", "--list", "--show-scope", "-z"}) args.emplace_back(a);
  // `config` reads no working-tree file, so the launcher does not come back here for filters.
  OwnGitRun how;
  how.cwd = std::move(cwd);
  how.read_limit = kSettingsTimeout;
  how.exit_limit = kSettingsTimeout;
  how.max_bytes = 4u << 20;
  auto run = run_own_git(args, how);
  if (!run || !run->status || run->captured.out_truncated || !run->status->success()) return std::nullopt;
  const CapturedOutput& captured = run->captured;
  // "scope NUL key LF value NUL", the LF and value missing for a bare key.
  std::vector<GitSetting> settings;
  const std::string& out = captured.out;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t scope_end = out.find('\0', at);
    if (scope_end == std::string::npos) break;
    const std::size_t entry_end = std::min(out.find('\0', scope_end + 1), out.size());
    const std::string_view entry(out.data() + scope_end + 1, entry_end - scope_end - 1);
    const std::size_t newline = entry.find('\n');
    settings.push_back(
        GitSetting{out.substr(at, scope_end - at), std::string(entry.substr(0, newline)),
                   newline == std::string_view::npos ? std::string() : std::string(entry.substr(newline + 1))});
    at = entry_end + 1;
  }
  return settings;
}

SpawnOptions own_git_spawn_options(std::span<const std::string> args, std::optional<std::filesystem::path> cwd,
                                   RepositoryFilters filters) {
  SpawnOptions options;
  std::vector<std::string> with_filters;
  const std::size_t sub = subcommand_at(args);
  if (filters == RepositoryFilters::kTurnOff && sub < args.size() &&
      std::find(kNoFilterCommands.begin(), kNoFilterCommands.end(), args[sub]) == kNoFilterCommands.end()) {
    // A filter the repository's own settings name is emptied, which turns it off; the user's
    // (git-lfs, say) stay.
    const auto settings = read_git_settings(cwd, args.first(sub));
    for (const GitSetting& s : settings ? *settings : std::vector<GitSetting>{}) {
      if (s.scope != "local" && s.scope != "worktree") continue;
      if (!s.key.starts_with("filter.")) continue;
      const std::size_t dot = s.key.rfind('.');
      const std::string variable = s.key.substr(dot + 1);
      if (variable != "clean" && variable != "smudge" && variable != "process") continue;
      with_filters.push_back("-c");
      with_filters.push_back(s.key + "=");
    }
  }
  with_filters.insert(with_filters.end(), args.begin(), args.end());
  options.argv = own_git_argv(with_filters);
  options.argv.front() = git_program();
  options.cwd = std::move(cwd);
  options.env = quiet_environment();
  options.stdin_mode = Stdio::null;
  return options;
}

std::expected<OwnGitOutput, SpawnError> run_own_git(std::span<const std::string> args, const OwnGitRun& how) {
  SpawnOptions options = own_git_spawn_options(args, how.cwd, how.filters);
  assert(options.env.has_value());  // own_git_spawn_options always sets the quiet environment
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

}  // namespace tevra::platform
