#include "core/platform/git_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string_view>

#include "core/platform/exec_limit.h"
#include "core/platform/folder_handle.h"
#include "core/platform/git_own_settings.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kSettingsTimeout = std::chrono::seconds(10);
constexpr std::size_t kSettingsBytes = 16u << 20;

// Settings in front of every run, in the command scope, where they win over every settings
// file: nothing a file names is started (monitor, hooks, password and credential programs, an
// attributes file of the user's that could name a filter, submodule recursion into settings of
// their own, signature checks, a gc left running), and ssh reads no settings file (its
// ProxyCommand, LocalCommand, KnownHostsCommand and `Match exec` start programs) and never asks.
// Which transports git may use is said by GIT_ALLOW_PROTOCOL (own_base_environment), which
// outranks every `protocol.*` setting.
constexpr std::array<std::string_view, 13> kOwnSettings{
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "core.attributesFile=/dev/null",
    "core.askPass=",
    "core.sshCommand=ssh -F none -o BatchMode=yes",
    // Asked of a repository that borrows objects from another, before a fetch: a program that
    // prints nothing, so nothing is told of the other's refs.
    "core.alternateRefsCommand=exit 0 #",
    "credential.helper=",
    "submodule.recurse=false",
    "fetch.recurseSubmodules=false",
    "status.submoduleSummary=false",
    "log.showSignature=false",
    "gc.auto=0",
    "maintenance.auto=false",
};

// The transports of a run that reaches another repository: none names a program of the
// repository's choosing (`ext::`, a remote helper a URL or `remote.<name>.vcs` names, do).
constexpr std::string_view kPlainTransports = "file:git:http:https:ssh";

// Subcommands that print diffs, where an external diff program or a text conversion filter
// would run.
constexpr std::array<std::string_view, 8> kDiffCommands{"diff",         "log",       "show",       "whatchanged",
                                                        "format-patch", "diff-tree", "diff-index", "diff-files"};

// Subcommands that reach another repository, where a setting (`remote.<name>.uploadpack`) or an
// option names the program the other side runs: pavix names git's own.
constexpr std::array<std::string_view, 3> kFetchCommands{"clone", "fetch", "ls-remote"};

// The only variables of git's own (those its documentation names: git(1), git-config(1)) that a
// run of ours takes from our environment: who the user is, and how to reach an https server.
// None names a program, a settings file, a repository or its parts, a file git writes, or what
// git reads as code; every other GIT_ variable, named in git's documentation or not, is left
// out, so a variable git learns later cannot choose what it runs either.
constexpr std::array<std::string_view, 25> kKeptGitVariables{"GIT_AUTHOR_NAME",
                                                             "GIT_AUTHOR_EMAIL",
                                                             "GIT_AUTHOR_DATE",
                                                             "GIT_COMMITTER_NAME",
                                                             "GIT_COMMITTER_EMAIL",
                                                             "GIT_COMMITTER_DATE",
                                                             "GIT_CEILING_DIRECTORIES",
                                                             "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                                             "GIT_SSL_NO_VERIFY",
                                                             "GIT_SSL_CAINFO",
                                                             "GIT_SSL_CAPATH",
                                                             "GIT_SSL_CERT",
                                                             "GIT_SSL_KEY",
                                                             "GIT_SSL_CERT_PASSWORD_PROTECTED",
                                                             "GIT_SSL_CIPHER_LIST",
                                                             "GIT_SSL_VERSION",
                                                             "GIT_HTTP_LOW_SPEED_LIMIT",
                                                             "GIT_HTTP_LOW_SPEED_TIME",
                                                             "GIT_HTTP_MAX_REQUESTS",
                                                             "GIT_HTTP_PROXY_AUTHMETHOD",
                                                             "GIT_HTTP_USER_AGENT",
                                                             "GIT_PROXY_SSL_CAINFO",
                                                             "GIT_PROXY_SSL_CERT",
                                                             "GIT_PROXY_SSL_KEY",
                                                             "GIT_PROXY_SSL_CERT_PASSWORD_PROTECTED"};

// Where the global options end: the subcommand's position in `args`.
std::size_t subcommand_at(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
  return i;
}

// Set and empty: no transport at all (no protocol is named "").
constexpr const char* kNoTransport = "";

std::vector<std::string> quiet_environment() {
  auto env = current_environment();
  set_env_entry(env, "GIT_ALLOW_PROTOCOL", kNoTransport);
  set_env_entry(env, "GIT_TERMINAL_PROMPT", "0");
  set_env_entry(env, "GIT_ASKPASS", "");
  set_env_entry(env, "SSH_ASKPASS", "");
  set_env_entry(env, "GIT_PAGER", "cat");
  return env;
}

// `name` in each absolute PATH folder up to the first where it is an executable file (that one
// last), or in all of them when none holds it.
std::vector<std::string> places_on_path(std::string_view name, bool* found) {
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  if (found != nullptr) *found = false;
  std::size_t pos = 0;
  while (pos <= search.size()) {
    std::size_t end = search.find(':', pos);
    if (end == std::string::npos) end = search.size();
    const std::string dir = search.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    out.push_back(dir + "/" + std::string(name));
    struct stat st {};
    if (::stat(out.back().c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(out.back().c_str(), X_OK) == 0) {
      if (found != nullptr) *found = true;
      break;
    }
  }
  return out;
}

// The first absolute PATH folder's `name` that is an executable file.
std::optional<std::string> find_on_path(std::string_view name) {
  bool found = false;
  std::vector<std::string> places = places_on_path(name, &found);
  if (!found) return std::nullopt;
  return std::move(places.back());
}

}  // namespace

std::vector<std::string> own_git_places() { return places_on_path("git", nullptr); }

namespace {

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
  program = find_on_path("git").value_or("git");
  searched = search;
  return program;
}

// Our environment without what secrets.env put there (it is for the commands the model runs)
// and without every GIT_ variable but kKeptGitVariables; no transport, no prompts, no pager, no
// editor.
std::vector<std::string> own_base_environment() {
  std::vector<std::string> env = environment_without_secrets();
  std::erase_if(env, [](const std::string& entry) {
    if (!entry.starts_with("GIT_")) return false;
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::find(kKeptGitVariables.begin(), kKeptGitVariables.end(), name) == kKeptGitVariables.end();
  });
  set_env_entry(env, "GIT_ALLOW_PROTOCOL", kNoTransport);
  set_env_entry(env, "GIT_TERMINAL_PROMPT", "0");
  set_env_entry(env, "GIT_ASKPASS", "");
  set_env_entry(env, "SSH_ASKPASS", "");
  set_env_entry(env, "SSH_ASKPASS_REQUIRE", "never");
  set_env_entry(env, "GIT_PAGER", "cat");
  // ":" is the editor git never starts.
  set_env_entry(env, "GIT_EDITOR", ":");
  set_env_entry(env, "GIT_SEQUENCE_EDITOR", ":");
  return env;
}

// The environment of a run that reads none of the user's settings files: the repository's own
// settings and `entries` (own_git_config_entries), given in the command scope.
std::vector<std::string> own_run_environment(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> env = own_base_environment();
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

// The programs a run of ours may start, for the git found at one path: git itself (and its
// loader), the folder of git's own programs (`git --exec-path`: remote helpers, upload-pack, the
// git a worktree's checkout runs), and for a run that reaches another repository, ssh and the
// shell (git starts ssh's command and a local upload-pack through it). Whether runs are held to
// them: the kernel can hold a child to a list of programs, and git, so held, runs.
struct OwnGitPrograms {
  bool limited = false;
  std::vector<fs::path> local;
  std::vector<fs::path> remote;
};

std::atomic<bool> g_exec_limit_wanted{true};

std::mutex g_report_mu;
std::function<void()> g_unheld_report;  // guarded by g_report_mu

// `argv` run with our own environment (no transport), what it prints on its standard output when
// it exits 0 within the settings' time-out; none otherwise.
std::optional<std::string> quick_output(std::vector<std::string> argv, const std::vector<fs::path>* allowed) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = own_base_environment();
  options.stdout_mode = Stdio::pipe;
  auto child = allowed != nullptr ? spawn_with_exec_limit(options, *allowed) : Child::spawn(options);
  if (!child) return std::nullopt;
  ReadOptions read;
  read.timeout = kSettingsTimeout;
  CapturedOutput out = read_output(*child, read);
  auto status = child->wait(kSettingsTimeout);
  if (!status) child->kill_group();
  if (out.timed_out || !status || !status->success()) return std::nullopt;
  return out.out;
}

// One git process in the usual case: `git --exec-path` held to git alone says where git's own
// programs lie and shows that git runs held. A git that does not (a wrapper script that starts
// a git elsewhere, say) is asked again unheld, and then held to its own programs: a git that
// cannot run so runs as before.
OwnGitPrograms work_out_programs(const std::string& git) {
  OwnGitPrograms out;
  if (!g_exec_limit_wanted.load() || !exec_limit_supported() || git.empty() || git.front() != '/') return out;
  const std::vector<fs::path> own = program_files(git);
  if (own.empty()) return out;
  auto exec_path = quick_output({git, "--exec-path"}, &own);
  const bool ran_held = exec_path.has_value();
  if (!ran_held) exec_path = quick_output({git, "--exec-path"}, nullptr);
  if (!exec_path) return out;
  while (!exec_path->empty() && (exec_path->back() == '\n' || exec_path->back() == '\r')) exec_path->pop_back();
  std::error_code ec;
  const fs::path exec_dir = fs::canonical(*exec_path, ec);
  if (ec) return out;
  out.local = own;
  out.local.push_back(exec_dir);
  out.remote = out.local;
  for (const std::string& program : {std::string("/bin/sh"), find_on_path("ssh").value_or("")}) {
    if (program.empty()) continue;
    const std::vector<fs::path> files = program_files(program);
    out.remote.insert(out.remote.end(), files.begin(), files.end());
  }
  out.limited = ran_held || quick_output({git, "version"}, &out.local).has_value();
  return out;
}

OwnGitPrograms own_git_programs(const std::string& git) {
  static std::mutex mu;
  static std::map<std::string, OwnGitPrograms> known;
  std::function<void()> report;
  OwnGitPrograms programs;
  {
    std::lock_guard lock(mu);
    const bool wanted = g_exec_limit_wanted.load();
    const std::string key = git + (wanted ? "" : "\n");
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    programs = known.emplace(key, work_out_programs(git)).first->second;
    if (wanted && !programs.limited) {
      std::lock_guard report_lock(g_report_mu);
      report = g_unheld_report;
    }
  }
  if (report) report();
  return programs;
}

// `text` in a file of memory that nothing can change any more, readable by a child given it as
// a descriptor; the reason when it cannot be made, or this system cannot name it as a path.
std::expected<UniqueFd, std::string> sealed_settings_file(const std::string& text) {
  const int fd = ::memfd_create("pavix-git-settings", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected("cannot hold pavix's own settings for git: " + std::string(std::strerror(errno)));
  UniqueFd file(fd);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return std::unexpected("cannot hold pavix's own settings for git: " + std::string(std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return std::unexpected("cannot seal pavix's own settings for git: " + std::string(std::strerror(errno)));
  }
  // Git finds the file by the path of its descriptor: where that path does not lead to it (no
  // /dev/fd), git would read nothing there and take a repository's programs.
  const std::string path = "/dev/fd/" + std::to_string(fd);
  struct stat ours {};
  struct stat named {};
  if (::fstat(fd, &ours) != 0 || ::stat(path.c_str(), &named) != 0 || ours.st_ino != named.st_ino ||
      ours.st_dev != named.st_dev) {
    return std::unexpected(std::string("cannot hand git pavix's own settings: /dev/fd does not name descriptors here"));
  }
  return file;
}

// Spawns `options` (held to `allowed` when given) and reads, watches and waits for it as `how`
// says.
std::expected<OwnGitOutput, SpawnError> run_spawned(SpawnOptions options, const OwnGitRun& how,
                                                    const std::vector<fs::path>* allowed) {
  assert(options.env.has_value());  // every run of our own has its environment made
  for (const auto& [name, value] : how.env) set_env_entry(*options.env, name, value);
  options.stdout_mode = how.stdout_mode;
  options.stderr_mode = how.stderr_mode;
  if (how.kill_grace) options.kill_grace = *how.kill_grace;
  auto child = allowed != nullptr ? spawn_with_exec_limit(options, *allowed) : Child::spawn(options);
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

// The folder git starts in: `how.cwd` (ours when none), moved by each `-C` of the global options.
fs::path start_folder(std::span<const std::string> args, std::size_t sub, const OwnGitRun& how) {
  std::error_code ec;
  fs::path base = how.cwd ? *how.cwd : fs::current_path(ec);
  for (std::size_t i = 0; i + 1 < sub; ++i) {
    if (args[i] == "-C") {
      base = base / args[i + 1];
      ++i;
    } else if (args[i] == "-c") {
      ++i;
    }
  }
  return base;
}

// Git's settings output read in the settings' bounds; none when git failed or a bound ran out.
struct Listed {
  std::optional<std::string> out;
  OwnGitOutput failed;  // when out is none: the outcome to report
};

Listed list_settings(std::vector<std::string> args, const OwnGitRun& how, const std::vector<fs::path>* allowed) {
  SpawnOptions options;
  options.argv = {git_program()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = how.cwd;
  options.stdin_mode = Stdio::null;
  options.env = own_base_environment();
  OwnGitRun listing;
  listing.read_limit = at_most(how.read_limit, kSettingsTimeout);
  listing.exit_limit = at_most(how.exit_limit, kSettingsTimeout);
  listing.max_bytes = kSettingsBytes;
  listing.stderr_mode = Stdio::pipe;
  listing.env = how.env;
  listing.kill_grace = how.kill_grace;
  listing.watch = how.watch;  // a cancel ends the listing as it would the run
  Listed out;
  auto listed = run_spawned(std::move(options), listing, allowed);
  if (!listed) {
    out.failed.captured.err = listed.error().to_string();
    return out;
  }
  if (!listed->status || !listed->status->success() || listed->captured.out_truncated) {
    // A listing cut short counts as a limit that ran out.
    out.failed.status = listed->captured.out_truncated ? std::nullopt : listed->status;
    out.failed.captured.timed_out = listed->captured.timed_out;
    if (how.stderr_mode == Stdio::pipe) out.failed.captured.err = std::move(listed->captured.err);
    return out;
  }
  out.out = std::move(listed->captured.out);
  return out;
}

// git's own limit on includes within includes.
constexpr int kMaxIncludeDepth = 10;

// The settings files a run in `base` may read that the listing there did not: where the include
// directives of the repository's settings lead whatever their condition (an `onbranch:` or
// `gitdir:` include holds in a new worktree's checkout, a `hasconfig:` one once a remote is
// added), to any depth git follows, and with `worktrees` every worktree's own settings file (git
// reads it in that worktree, as when it is removed). Their settings join `settings`, so that
// every filter they name is emptied. Fails, with the outcome to report, when one of them cannot
// be read or where a directive leads cannot be told.
std::optional<OwnGitOutput> add_unlisted_settings(std::vector<GitSetting>& settings, const fs::path& base,
                                                  bool worktrees, const OwnGitRun& how,
                                                  const std::vector<fs::path>* allowed) {
  auto refused = [&](const std::string& why) {
    OwnGitOutput failed;
    failed.status = ExitStatus{128, std::nullopt};
    if (how.stderr_mode == Stdio::pipe) failed.captured.err = "fatal: " + why + "\n";
    return failed;
  };
  std::set<std::string> read;
  std::vector<std::pair<fs::path, int>> queue;
  auto note_read = [&](const GitSetting& s) {
    if (!s.origin.starts_with("file:")) return;
    fs::path file(s.origin.substr(5));
    if (file.is_relative()) file = base / file;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(file, ec);
    read.insert(ec ? file.string() : real.string());
  };
  auto queue_directives = [&](const GitSetting& s, int depth) -> bool {
    if (s.scope == "system" || s.scope == "global") return true;  // files the run does not read
    auto target = include_target(s, base);
    if (!target) return true;
    if (target->empty()) return false;
    queue.emplace_back(*target, depth + 1);
    return true;
  };
  for (const GitSetting& s : settings) note_read(s);
  for (const GitSetting& s : settings) {
    if (!queue_directives(s, 0)) return refused("cannot tell where the settings include `" + s.value + "` leads");
  }
  if (worktrees) {
    OwnGitRun at = how;
    at.cwd = base;
    Listed common = list_settings({"rev-parse", "--git-common-dir"}, at, allowed);
    if (!common.out) return refused("cannot find the repository's worktrees");
    std::string text = *common.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const fs::path dir = base / text;  // a relative answer is relative to where git ran
    queue.emplace_back(dir / "config.worktree", 0);
    std::error_code ec;
    for (fs::directory_iterator it(dir / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
      queue.emplace_back(it->path() / "config.worktree", 0);
    }
  }
  while (!queue.empty()) {
    auto [file, depth] = queue.back();
    queue.pop_back();
    if (depth > kMaxIncludeDepth) continue;  // git stops there with an error of its own
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(file, ec);
    const std::string key = ec ? file.string() : real.string();
    if (read.contains(key)) continue;
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0 && errno == ENOENT) continue;  // git skips a missing include
    read.insert(key);
    Listed listed = list_settings({"config", "--file", key, "--no-includes", "--list", "--show-origin", "-z"}, how,
                                  allowed);
    if (!listed.out) return refused("cannot read the settings file " + key);
    for (GitSetting& s : parse_git_settings(*listed.out, false)) {
      if (!queue_directives(s, depth)) return refused("cannot tell where the settings include `" + s.value + "` leads");
      settings.push_back(std::move(s));
    }
  }
  return std::nullopt;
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

void set_own_git_exec_limit(bool on) { g_exec_limit_wanted.store(on); }

bool own_git_exec_limited() { return own_git_programs(git_program()).limited; }

void set_own_git_unheld_report(std::function<void()> report) {
  std::lock_guard lock(g_report_mu);
  g_unheld_report = std::move(report);
}

std::expected<OwnGitOutput, SpawnError> run_own_git(std::span<const std::string> args, const OwnGitRun& how) {
  SpawnOptions options;
  options.argv = own_git_argv(args);
  options.argv.front() = git_program();
  // No git on the PATH: told as a program that is not there, before anything is started.
  if (options.argv.front().find('/') == std::string::npos) {
    return std::unexpected(SpawnError{SpawnError::Kind::not_found, OsError{ENOENT, "program not found: git"}});
  }
  options.cwd = how.cwd;
  options.stdin_mode = Stdio::null;
  const OwnGitPrograms programs = own_git_programs(options.argv.front());
  const std::size_t sub = subcommand_at(args);
  const std::vector<fs::path>* allowed = programs.limited ? &programs.local : nullptr;
  if (sub < args.size() && args[sub] == "config") {
    // Reading settings starts nothing, and must see them as any git there would.
    options.env = quiet_environment();
    set_env_entry(*options.env, "GIT_EXEC_PATH", std::nullopt);
    return run_spawned(std::move(options), how, allowed);
  }
  std::vector<std::string> listing_args(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
  for (const char* a : {"config", "--list", "--show-scope", "--show-origin", "-z"}) listing_args.emplace_back(a);
  Listed listed = list_settings(std::move(listing_args), how, allowed);
  // What the settings name cannot all be turned off: git does not run.
  if (!listed.out) return std::move(listed.failed);
  std::vector<GitSetting> settings = parse_git_settings(*listed.out);
  const bool worktrees = sub < args.size() && args[sub] == "worktree";
  if (auto refused = add_unlisted_settings(settings, start_folder(args, sub, how), worktrees, how, allowed)) {
    return std::move(*refused);
  }
  options.env = own_run_environment(own_git_config_entries(settings));
  UniqueFd reaching;
  if (how.reaches_other_repository) {
    // The plain transports only, pavix's own programs on either side of them (every remote's
    // upload-pack and receive-pack, in a settings file read ahead of the repository's, where
    // the first one given wins; a fetch git starts by itself reads them too), and ssh and the
    // shell besides git's own programs (git starts ssh's command, and a local upload-pack
    // through the shell).
    auto file = sealed_settings_file(own_git_reaching_settings(settings));
    if (!file) {
      OwnGitOutput failed;
      failed.status = ExitStatus{128, std::nullopt};
      if (how.stderr_mode == Stdio::pipe) failed.captured.err = "fatal: " + file.error() + "\n";
      return failed;
    }
    reaching = std::move(*file);
    options.pass_fd = reaching.get();
    set_env_entry(*options.env, "GIT_CONFIG_GLOBAL", "/dev/fd/3");
    set_env_entry(*options.env, "GIT_ALLOW_PROTOCOL", std::string(kPlainTransports));
    if (programs.limited) allowed = &programs.remote;
  }
  return run_spawned(std::move(options), how, allowed);
}

}  // namespace tevra::platform
