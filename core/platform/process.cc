#include "core/platform/process.h"
#include "core/platform/kept_orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace tevra::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long kill_group waits for SIGKILLed members to be gone before giving up on the stragglers
// (a process stuck in the kernel cannot be hurried).
constexpr std::chrono::milliseconds kAfterKillBound{5000};

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Waits for a child that was sent SIGKILL and must end; no zombie is left behind.
ExitStatus reap_killed(pid_t pid) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? decode_status(raw) : ExitStatus{std::nullopt, SIGKILL};
}

// A child that may outlive every owner we have (a browser, say) is reaped by a thread of its own,
// so that the program need not wait for it at exit. The thread only reaps that one pid.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// A list set at start-up and read from any thread.
class SharedList {
 public:
  void set(std::vector<std::string> items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;  // guarded by mu_
};

// tcsetpgrp from a group that is not the terminal's foreground group raises SIGTTOU, which
// would stop us; blocked, the call goes through.
void set_foreground_group(int fd, pid_t pgid) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(fd, pgid);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

SpawnError spawn_error(int code, std::string context) {
  SpawnError error;
  error.os = OsError{code, std::move(context)};
  if (code == ENOENT)
    error.kind = SpawnError::Kind::not_found;
  else if (code == EACCES || code == EPERM)
    error.kind = SpawnError::Kind::no_permission;
  return error;
}

// Moves a pipe end off 0-2: a pipe there (when our own standard streams were closed) would be
// clobbered by the child's dup2 of another stream.
bool lift_fd(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<std::string_view> env_lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool executable_file(const std::string& path, int& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = EACCES;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// The file to execute for argv[0], or the error a caller should see.
std::expected<std::string, SpawnError> find_program(const SpawnOptions& options) {
  const std::string& program = options.argv.front();
  if (program.find('/') != std::string::npos) {
    std::string check = program;
    if (program.front() != '/' && options.cwd) check = (*options.cwd / program).string();
    int error = 0;
    if (!executable_file(check, error)) return std::unexpected(spawn_error(error, "cannot run " + program));
    return program;  // the child resolves a relative name after changing to its folder
  }

  std::string search;
  if (options.env) {
    search = std::string(env_lookup(*options.env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  } else if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    search = "/usr/local/bin:/usr/bin:/bin";
  }
  if (options.command_path) {
    if (auto widened = with_command_path_dirs(search)) search = std::move(*widened);
  }

  int first_error = ENOENT;
  std::size_t pos = 0;
  while (pos <= search.size()) {
    std::size_t end = search.find(':', pos);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(pos, end - pos);
    pos = end + 1;
    // Empty and relative entries name the working folder, which may hold files planted by a
    // repository; programs are looked up in fixed folders only.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/" + program;
    int error = 0;
    if (executable_file(candidate, error)) return candidate;
    if (error != ENOENT && error != ENOTDIR && first_error == ENOENT) first_error = error;
  }
  if (first_error == ENOENT) {
    return std::unexpected(SpawnError{SpawnError::Kind::not_found, OsError{ENOENT, "program not found: " + program}});
  }
  return std::unexpected(spawn_error(first_error, "cannot run " + program));
}

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  bool live = false;  // not a zombie
};

// The processes of /proc with their parent and group, one at a time, until `visit` says stop;
// ones that vanish while being read are left out. False when /proc cannot be read.
template <class Visit>
bool each_process(Visit visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::string stat_path = std::string("/proc/") + name + "/stat";
    int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    buffer[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so parse after the last ')'.
    const char* close_paren = std::strrchr(buffer, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    const ProcEntry e{static_cast<pid_t>(std::atol(name)), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp),
                      state != 'Z' && state != 'X'};
    if (!visit(e)) break;
  }
  ::closedir(proc);
  return true;
}

// Whether the group still has a member that is not a zombie. Zombies are dead already; one whose
// parent never reaps it (an init that does not reap) must not keep us waiting.
bool group_has_live_members(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  bool live = false;
  const bool read = each_process([&](const ProcEntry& e) {
    live = e.pgrp == pgid && e.live;
    return !live;
  });
  return live || !read;
}

// ---- the group guard ---------------------------------------------------------------------------
//
// A process killed with SIGKILL cannot end its children's groups. So one small helper process,
// forked on the first spawn, stands guard: it holds one end of a socket pair whose other end only
// this process holds (close-on-exec, so no child inherits it). Each group we start is announced to
// it and each group we let go is withdrawn; when our end closes, because we exited or were killed
// in any way, the guard terminates the groups it still knows (SIGTERM, a short grace, SIGKILL) and
// exits. The guard watches the socket rather than using a parent-death signal, which Linux ties
// to the thread that forked, not to the process.

constexpr int kGuardMaxGroups = 4096;
constexpr int kGuardGraceSteps = 50;  // of 20 ms: the grace the guard gives a group after SIGTERM

// The guard's list of groups, in its own copy of our memory; unused in ours.
pid_t guard_groups[kGuardMaxGroups];

void guard_pause_20ms() {
  timespec ts{0, 20 * 1000 * 1000};
  while (::syscall(SYS_nanosleep, &ts, &ts) != 0 && errno == EINTR) {
  }
}

// A signal's disposition as the kernel takes it (rt_sigaction): default or ignore need no
// restorer; the mask is the kernel's 64 bits.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr int kKernelSignals = 64;

// The guard's body, after fork. The fork copied a process that may have had other threads, each
// perhaps holding a lock (the allocator's, a sanitizer's own); in the copy nobody will ever let
// go of them. So it makes only raw system calls, no call the C library or a sanitizer could
// route through a lock of their own, and none allocates. The descriptors go first: a guard that
// stopped anyway must not hold our standard streams or a pipe end.
[[noreturn]] void guard_main(int fd, int max_fd) {
  // Every other descriptor goes: a copy of a pipe end held here would keep its reader from ever
  // seeing the end of input, and our standard streams must not stay open on the guard's account.
  bool closed = fd == 0 || ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd) - 1U, 0U) == 0;
  closed = closed && ::syscall(SYS_close_range, static_cast<unsigned>(fd) + 1U, ~0U, 0U) == 0;
  if (!closed) {
    for (int other = 0; other < max_fd; ++other) {
      if (other != fd) (void)::syscall(SYS_close, other);
    }
  }
  // Out of our process group, so a Ctrl-C or a kill of our group does not take the guard along,
  // and deaf to the signals that ask a program to stop: only our end closing ends it.
  (void)::syscall(SYS_setpgid, 0, 0);
  (void)::syscall(SYS_prctl, PR_SET_NAME, "pavix-guard", 0, 0, 0);
  KernelSigaction action{};
  action.handler = SIG_DFL;
  for (int signo = 1; signo <= kKernelSignals; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) (void)::syscall(SYS_rt_sigaction, signo, &action, nullptr, 8);
  }
  action.handler = SIG_IGN;
  for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2}) {
    (void)::syscall(SYS_rt_sigaction, signo, &action, nullptr, 8);
  }
  const std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);

  int count = 0;
  for (;;) {
    std::int32_t message = 0;
    const long n = ::syscall(SYS_recvfrom, fd, &message, sizeof message, 0, nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // our end is closed: we are gone
    if (n != static_cast<long>(sizeof message) || message == 0) continue;
    if (message > 0) {
      if (count < kGuardMaxGroups) guard_groups[count++] = message;
    } else {
      for (int i = 0; i < count; ++i) {
        if (guard_groups[i] == -message) {
          guard_groups[i] = guard_groups[--count];
          break;
        }
      }
    }
  }

  for (int i = 0; i < count; ++i) {
    (void)::syscall(SYS_kill, -guard_groups[i], SIGTERM);
    (void)::syscall(SYS_kill, -guard_groups[i], SIGCONT);  // a stopped member would never act on the SIGTERM
  }
  for (int step = 0; step < kGuardGraceSteps; ++step) {
    bool any = false;
    for (int i = 0; i < count && !any; ++i) any = ::syscall(SYS_kill, -guard_groups[i], 0) == 0;
    if (!any) break;
    guard_pause_20ms();
  }
  for (int i = 0; i < count; ++i) (void)::syscall(SYS_kill, -guard_groups[i], SIGKILL);
  for (;;) (void)::syscall(SYS_exit_group, 0);
}

class GroupGuard {
 public:
  static GroupGuard& instance() {
    static GroupGuard guard;
    return guard;
  }

  // Forks the guard now unless it runs. A spawn calls this before it makes its pipes: the fork
  // copies every descriptor into the guard until it closes them, and a copy of a pipe end held
  // there even briefly can hide from the other end that the child is gone.
  void ensure_started() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) (void)start_locked();
  }
  void watch(pid_t pgid) { tell(static_cast<std::int32_t>(pgid)); }
  void forget(pid_t pgid) { tell(-static_cast<std::int32_t>(pgid)); }

 private:
  void tell(std::int32_t message) {
    std::lock_guard lock(mu_);
    if (fd_ < 0 && message < 0) return;  // no guard: nothing to withdraw
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !start_locked()) return;
      if (::send(fd_, &message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message)) return;
      if (errno == EINTR) continue;
      if (errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN) return;
      // The guard is gone (killed from outside): what it knew is lost, a new one takes over
      // from here.
      stop_locked();
      if (message < 0) return;
    }
  }

  bool start_locked() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    rlimit files{};
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
    }
    // Signals stay blocked across the fork, so none reaches our handlers in the guard before it
    // has put them back to their defaults.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) guard_main(ends[1], max_fd);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      return false;
    }
    fd_ = ends[0];
    pid_ = pid;
    note_own_child(pid, /*keeper=*/false);
    return true;
  }

  void stop_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
      // It ended, or ends now that its end of the socket closed; reap it without waiting long.
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    pid_ = -1;
  }

  std::mutex mu_;  // guards fd_ and pid_; taken alone
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace

bool process_group_alive(pid_t pgid) { return group_has_live_members(pgid); }

std::vector<pid_t> process_descendants(pid_t root) {
  std::vector<ProcEntry> table;
  each_process([&](const ProcEntry& e) {
    table.push_back(e);
    return true;
  });
  std::vector<pid_t> out;
  // Breadth first from root; a zombie's children were handed on already, so it ends its branch.
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    std::vector<pid_t> next;
    for (const ProcEntry& e : table) {
      if (!e.live || e.pid == root) continue;
      if (std::find(frontier.begin(), frontier.end(), e.ppid) == frontier.end()) continue;
      if (std::find(out.begin(), out.end(), e.pid) != out.end()) continue;
      out.push_back(e.pid);
      next.push_back(e.pid);
    }
    frontier = std::move(next);
  }
  return out;
}

bool end_descendants(pid_t root, std::chrono::milliseconds grace, std::chrono::milliseconds bound, bool signal_group,
                     const std::function<bool()>& still_root) {
  if (root <= 0) return true;
  auto ours = [&] { return !still_root || still_root(); };
  auto left = [&] {
    if (!ours()) return false;
    return !process_descendants(root).empty() || (signal_group && group_has_live_members(root));
  };
  auto pause_until = [&](Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (!left()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  };
  if (!ours()) return true;
  for (int signo : {SIGTERM, SIGCONT}) {
    if (signal_group) (void)::kill(-root, signo);
    for (pid_t pid : process_descendants(root)) (void)::kill(pid, signo);
  }
  if (pause_until(Clock::now() + grace)) return true;
  // Descendants only: a keeper at the root must outlive them, or they would be handed to init.
  const auto deadline = Clock::now() + bound;
  for (;;) {
    if (!ours()) return true;
    const std::vector<pid_t> rest = process_descendants(root);
    if (rest.empty()) return true;
    for (pid_t pid : rest) (void)::kill(pid, SIGKILL);
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {
SharedList g_keeper_command;
}  // namespace

void set_process_keeper(std::vector<std::string> command) { g_keeper_command.set(std::move(command)); }

std::vector<std::string> process_keeper() { return g_keeper_command.get(); }

std::string ExitStatus::to_string() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    return "signal " + std::to_string(*signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
  }
  return "unknown status";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

void set_env_entry(std::vector<std::string>& env, std::string_view name, std::optional<std::string_view> value) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  });
  if (value) env.push_back(std::string(name) + "=" + std::string(*value));
}

namespace {
SharedList g_secret_names;
}  // namespace

void set_secret_env_names(std::vector<std::string> names) { g_secret_names.set(std::move(names)); }

std::vector<std::string> secret_env_names() { return g_secret_names.get(); }

namespace {
std::mutex g_command_path_mu;
std::vector<std::filesystem::path> g_command_path_dirs;  // under g_command_path_mu
}  // namespace

void set_command_path_dirs(std::vector<std::filesystem::path> dirs) {
  std::lock_guard lock(g_command_path_mu);
  g_command_path_dirs = std::move(dirs);
}

std::vector<std::filesystem::path> command_path_dirs() {
  std::lock_guard lock(g_command_path_mu);
  return g_command_path_dirs;
}

std::optional<std::string> with_command_path_dirs(std::optional<std::string_view> path) {
  const std::vector<std::filesystem::path> dirs = command_path_dirs();
  if (dirs.empty()) return path ? std::optional<std::string>(std::string(*path)) : std::nullopt;
  std::string out;
  for (const auto& dir : dirs) {
    if (!out.empty()) out += ':';
    out += dir.string();
  }
  out += ':';
  out += path ? std::string(*path) : std::string("/usr/local/bin:/usr/bin:/bin");
  return out;
}

std::vector<std::string> environment_without_secrets() {
  std::vector<std::string> env = current_environment();
  for (const std::string& name : secret_env_names()) set_env_entry(env, name, std::nullopt);
  return env;
}

namespace {
std::atomic<bool> g_new_session_default{false};
}  // namespace

void set_new_session_default(bool on) { g_new_session_default.store(on); }
bool new_session_default() { return g_new_session_default.load(); }

std::expected<Child, SpawnError> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    return std::unexpected(SpawnError{SpawnError::Kind::bad_request, OsError{EINVAL, "no program to run"}});
  }
  if (options.stdin_mode == Stdio::fd || (options.stdout_mode == Stdio::fd && options.stdout_fd < 0) ||
      (options.stderr_mode == Stdio::fd && options.stderr_fd < 0)) {
    return std::unexpected(SpawnError{SpawnError::Kind::bad_request, OsError{EBADF, "no descriptor for the stream"}});
  }
  if (options.pass_fd >= 0 && options.contain_descendants) {
    return std::unexpected(
        SpawnError{SpawnError::Kind::bad_request, OsError{EINVAL, "a descriptor to pass and a keeper"}});
  }
  if (options.cwd) {
    struct stat st {};
    if (::stat(options.cwd->c_str(), &st) != 0) {
      return std::unexpected(spawn_error(errno, "cannot use working folder " + options.cwd->string()));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(spawn_error(ENOTDIR, "cannot use working folder " + options.cwd->string()));
    }
  }
  auto program = find_program(options);
  if (!program) return std::unexpected(program.error());

  // Under a keeper, what runs is the keeper, told the grace, the program and its argv; the line
  // to it is its standard input: [0] ours, [1] its.
  std::vector<std::string> keeper;
  if (options.contain_descendants && options.stdin_mode == Stdio::null && options.foreground_tty < 0) {
    keeper = process_keeper();
    // A keeper that cannot run leaves the child uncontained rather than unstarted.
    int error = 0;
    if (!keeper.empty() && !executable_file(keeper.front(), error)) keeper.clear();
  }
  std::array<int, 2> line{-1, -1};
  if (!keeper.empty()) {
    keeper.push_back(std::to_string(options.kill_grace.count()));
    keeper.push_back(*program);
    keeper.insert(keeper.end(), options.argv.begin(), options.argv.end());
  }

  GroupGuard::instance().ensure_started();
  // Pipe ends: [0] read, [1] write. All O_CLOEXEC; the child gets its ends through dup2 only.
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  auto close_all = [&] {
    for (auto* p : {&in, &out, &err, &line}) {
      close_fd((*p)[0]);
      close_fd((*p)[1]);
    }
  };
  auto make_pipe = [&](Stdio mode, std::array<int, 2>& ends) {
    if (mode != Stdio::pipe) return true;
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return false;
    return lift_fd(ends[0]) && lift_fd(ends[1]);
  };
  auto make_line = [&] {
    if (keeper.empty()) return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line.data()) != 0) return false;
    return lift_fd(line[0]) && lift_fd(line[1]);
  };
  if (!make_pipe(options.stdin_mode, in) || !make_pipe(options.stdout_mode, out) ||
      !make_pipe(options.stderr_mode, err) || !make_line()) {
    SpawnError error = spawn_error(errno, "cannot create a pipe");
    error.kind = SpawnError::Kind::os;
    close_all();
    return std::unexpected(std::move(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  auto wire = [&](Stdio mode, int target, int child_end, int open_flags) {
    switch (mode) {
      case Stdio::pipe: posix_spawn_file_actions_adddup2(&actions, child_end, target); break;
      case Stdio::null: posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0); break;
      case Stdio::inherit: break;
      case Stdio::fd: posix_spawn_file_actions_adddup2(&actions, child_end, target); break;
    }
  };
  if (keeper.empty()) {
    wire(options.stdin_mode, 0, in[0], O_RDONLY);
  } else {
    posix_spawn_file_actions_adddup2(&actions, line[1], 0);
  }
  wire(options.stdout_mode, 1, options.stdout_mode == Stdio::fd ? options.stdout_fd : out[1], O_WRONLY);
  wire(options.stderr_mode, 2, options.stderr_mode == Stdio::fd ? options.stderr_fd : err[1], O_WRONLY);
  // Moved to a number of its own first: a descriptor that already is 3 would keep its
  // close-on-exec flag through a dup2 onto itself.
  int passed = -1;
  if (options.pass_fd >= 0) {
    passed = ::fcntl(options.pass_fd, F_DUPFD_CLOEXEC, 4);
    if (passed < 0) {
      SpawnError error = spawn_error(errno, "cannot pass a descriptor");
      close_all();
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return std::unexpected(std::move(error));
    }
    posix_spawn_file_actions_adddup2(&actions, passed, 3);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // Own process group, nothing blocked, every signal at its default: our ignored SIGPIPE and
  // our handlers must not leak into the child.
  sigset_t none, all;
  sigemptyset(&none);
  // Every bit set, not sigfillset: the C library's fill leaves out its two internal signals, and
  // its spawn then starts the child with them ignored, which the exec'd program inherits.
  std::memset(&all, 0xff, sizeof all);
  // A new session makes the child the leader of a new group as well (setpgid would then fail).
  const bool foreground = options.foreground_tty >= 0 && ::tcgetsid(options.foreground_tty) == ::getsid(0);
  const bool own_session = !foreground && options.new_session.value_or(new_session_default());
  // The child takes the terminal itself, before the program runs, with every signal still
  // blocked (so the SIGTTOU a background group gets for it is held off).
  if (foreground) posix_spawn_file_actions_addtcsetpgrp_np(&actions, options.foreground_tty);
  posix_spawnattr_setflags(&attr, (own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  for (const auto& arg : keeper.empty() ? options.argv : keeper) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // With command path folders the child's PATH starts with them.
  std::vector<std::string> widened_env;
  const bool widen = options.command_path && !command_path_dirs().empty();
  if (widen) {
    widened_env = options.env ? *options.env : current_environment();
    std::optional<std::string_view> old_path;
    if (auto p = env_lookup(widened_env, "PATH")) old_path = *p;
    const std::optional<std::string> path = with_command_path_dirs(old_path);
    set_env_entry(widened_env, "PATH", path);
  }
  if (options.env || widen) {
    for (const auto& entry : widen ? widened_env : *options.env) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const std::string& exec_path = keeper.empty() ? *program : keeper.front();
  int rc = ::posix_spawn(&pid, exec_path.c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(passed);
  if (rc != 0) {
    close_all();
    return std::unexpected(spawn_error(rc, "cannot run " + options.argv.front()));
  }

  Child child;
  child.pid_ = pid;
  note_own_child(pid, /*keeper=*/!keeper.empty());
  if (keeper.empty()) {
    GroupGuard::instance().watch(pid);
  } else {
    // The keeper guards its own: when our end of the line closes, however we ended, it ends
    // what it keeps. The guard's SIGKILL could cut that short and let descendants go.
    child.keeper_ = true;
    child.keeper_fd_ = std::exchange(line[0], -1);
    close_fd(line[1]);
  }
  if (foreground) {
    // The same from our side, so it holds whichever of us comes first.
    child.tty_fd_ = options.foreground_tty;
    set_foreground_group(child.tty_fd_, pid);
  }
  child.kill_grace_ = options.kill_grace;
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // O_CLOEXEC by design
  if (child.pidfd_ < 0) child.pidfd_ = -1;
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  child.stdin_fd_ = in[1];
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    kill_grace_ = other.kill_grace_;
    status_ = std::exchange(other.status_, std::nullopt);
    tty_fd_ = std::exchange(other.tty_fd_, -1);
    keeper_ = std::exchange(other.keeper_, false);
    keeper_fd_ = std::exchange(other.keeper_fd_, -1);
    keeper_text_ = std::exchange(other.keeper_text_, std::string());
    keeper_status_ = std::exchange(other.keeper_status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() {
  close_pipes();
  if (keeper_) {
    if (pid_ > 0) {
      poll_keeper();
      // Still running, it is ended with everything it started; ended, what it left running runs
      // on, as it would without a keeper.
      if (!status_) {
        (void)kill_group(kill_grace_);
      } else if (!keeper_status_) {
        release_keeper();
      }
    }
    forget_keeper();
    return;
  }
  if (pid_ > 0 && !status_) kill_group(kill_grace_);
  if (pid_ > 0) GroupGuard::instance().forget(pid_);
  reclaim_terminal();
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
}

void Child::close_pipes() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void Child::close_stdin() { close_fd(stdin_fd_); }
void Child::close_stdout() { close_fd(stdout_fd_); }
void Child::close_stderr() { close_fd(stderr_fd_); }
int Child::release_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::release_stderr() { return std::exchange(stderr_fd_, -1); }

bool Child::record(int raw) {
  if (WIFSTOPPED(raw)) {
    // Only a foreground child is waited for with WUNTRACED: its Ctrl+Z stopped it, and the UI
    // that waits for it cannot be a shell that continues it.
    signal_group(SIGCONT);
    return false;
  }
  status_ = decode_status(raw);
  close_fd(pidfd_);
  reclaim_terminal();
  return true;
}

void Child::reclaim_terminal() {
  if (tty_fd_ < 0) return;
  set_foreground_group(tty_fd_, ::getpgrp());
  tty_fd_ = -1;
}

namespace {

// A keeper's line about the program's end: "exit <code>" or "signal <number>".
std::optional<ExitStatus> keeper_line_status(std::string_view line) {
  auto number = [](std::string_view text) -> std::optional<int> {
    int value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return value;
  };
  ExitStatus status;
  if (line.starts_with("exit ")) {
    status.code = number(line.substr(5));
    if (status.code) return status;
  } else if (line.starts_with("signal ")) {
    status.signal = number(line.substr(7));
    if (status.signal) return status;
  }
  return std::nullopt;
}

}  // namespace

void Child::poll_keeper() {
  if (!keeper_ || pid_ <= 0) return;
  auto read_line = [&] {
    while (keeper_fd_ >= 0) {
      char buffer[64];
      const ssize_t n = ::recv(keeper_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        if (keeper_text_.size() < 256) keeper_text_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close_fd(keeper_fd_);  // it has ended
    }
    const std::size_t nl = keeper_text_.find('\n');
    if (!status_ && nl != std::string::npos) status_ = keeper_line_status(std::string_view(keeper_text_).substr(0, nl));
  };
  read_line();
  if (keeper_status_) return;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  keeper_status_ = decode_status(raw);
  // Our own kills reap the keeper elsewhere: one killed here was killed from outside.
  if (keeper_status_->signal) note_keeper_lost(pid_);
  close_fd(pidfd_);
  read_line();  // what it said just before it ended
  // A keeper that could not say it (killed) leaves its own end as the program's.
  if (!status_) status_ = keeper_status_;
}

void Child::release_keeper() {
  if (pid_ > 0) note_let_go(pid_);
  if (keeper_fd_ >= 0) {
    const char release = 'r';
    (void)::send(keeper_fd_, &release, 1, MSG_NOSIGNAL);
    close_fd(keeper_fd_);
  }
  // It leaves at once; should it be slow, a thread of its own reaps it, as for a detached child.
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (!keeper_status_ && Clock::now() < deadline) {
    poll_keeper();
    if (!keeper_status_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (keeper_status_) return;
  reap_in_background(pid_);
  keeper_status_ = ExitStatus{};
}

void Child::forget_keeper() {
  close_fd(keeper_fd_);
  close_fd(pidfd_);
  keeper_ = false;
  keeper_text_.clear();
  keeper_status_.reset();
  pid_ = -1;
  status_.reset();
}

void Child::end_kept(std::chrono::milliseconds grace) {
  poll_keeper();
  if (keeper_status_) return;
  // The keeper is not reaped meanwhile: its number cannot name another process before.
  (void)end_descendants(pid_, grace, kAfterKillBound, true);
  // A keeper leaves once nobody is left in its care.
  const auto deadline = Clock::now() + kAfterKillBound;
  while (!keeper_status_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    poll_keeper();
  }
  if (keeper_status_) return;
  (void)::kill(pid_, SIGKILL);
  keeper_status_ = reap_killed(pid_);
  close_fd(pidfd_);
  poll_keeper();  // what it said before it was killed
  if (!status_) status_ = keeper_status_;
}

bool Child::leftovers_alive(std::chrono::milliseconds settle) {
  if (pid_ <= 0) return false;
  if (keeper_) {
    poll_keeper();
    const auto deadline = Clock::now() + settle;
    while (!keeper_status_ && Clock::now() < deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      poll_keeper();
    }
    // A keeper killed outright has left its group behind.
    if (!keeper_status_) return true;
  }
  return group_has_live_members(pid_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (keeper_) {
    poll_keeper();
    return status_;
  }
  if (status_ || pid_ <= 0) return status_;
  const int flags = WNOHANG | (tty_fd_ >= 0 ? WUNTRACED : 0);
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, flags);
    if (r < 0 && errno == EINTR) continue;
    if (r != pid_ || record(raw)) break;
  }
  return status_;
}

std::optional<ExitStatus> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (keeper_) {
    const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
      poll_keeper();
      if (status_ || pid_ <= 0) return status_;
      int wait_ms = 1000;
      if (timeout) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
      }
      std::array<pollfd, 2> fds{};
      nfds_t count = 0;
      if (keeper_fd_ >= 0) fds[count++] = {keeper_fd_, POLLIN, 0};
      if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
      if (count > 0) {
        (void)::poll(fds.data(), count, wait_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
      }
    }
  }
  if (status_ || pid_ <= 0) return status_;
  if (!timeout) {
    const int flags = tty_fd_ >= 0 ? WUNTRACED : 0;
    for (;;) {
      int raw = 0;
      pid_t r = ::waitpid(pid_, &raw, flags);
      if (r < 0 && errno == EINTR) continue;
      if (r != pid_ || record(raw)) break;
    }
    return status_;
  }
  const auto deadline = Clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (try_wait()) return status_;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // A stop does not wake the pidfd, so a foreground child is looked at now and then.
    if (pidfd_ >= 0 && tty_fd_ < 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

bool Child::signal_group(int signo) { return pid_ > 0 && ::kill(-pid_, signo) == 0; }

void Child::reap_group_members() {
  // Members whose parent died may have been handed to us (when we are a subreaper); reap them
  // so they do not linger as zombies of ours. Only this child's group is touched.
  if (pid_ <= 0) return;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(-pid_, &raw, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    if (r == pid_) (void)record(raw);
  }
}

ExitStatus Child::kill_group(std::optional<std::chrono::milliseconds> grace) {
  if (pid_ <= 0) return status_.value_or(ExitStatus{});
  // Under a keeper: everything below it goes first, wherever it went, then the keeper. What is
  // left of the group after that (a keeper killed outright leaves its group behind) goes as
  // without one.
  if (keeper_) end_kept(grace.value_or(kill_grace_));
  auto settle_until = [&](Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      try_wait();
      reap_group_members();
      if (status_ && !group_has_live_members(pid_)) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  };

  if (group_has_live_members(pid_)) {
    signal_group(SIGTERM);
    signal_group(SIGCONT);  // a stopped member would never act on the SIGTERM
  }
  if (!settle_until(Clock::now() + grace.value_or(kill_grace_))) {
    signal_group(SIGKILL);
    settle_until(Clock::now() + kAfterKillBound);
  }
  if (!status_) {
    // SIGKILL was sent; the leader must end. Block rather than leave a zombie behind.
    status_ = reap_killed(pid_);
    close_fd(pidfd_);
    reclaim_terminal();
  }
  reap_group_members();
  return *status_;
}

void Child::detach() {
  close_pipes();
  if (keeper_) {
    // Meant to outlive us: the keeper lets the program go and leaves.
    if (pid_ > 0 && !keeper_status_) release_keeper();
    forget_keeper();
    return;
  }
  reclaim_terminal();
  // A detached child is meant to outlive us (a browser, say): the guard lets it go.
  if (pid_ > 0) note_let_go(pid_);
  if (pid_ > 0) GroupGuard::instance().forget(pid_);
  if (pid_ > 0 && !try_wait()) reap_in_background(pid_);
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
}

CapturedOutput read_output(Child& child, const ReadOptions& options) {
  CapturedOutput result;
  const bool bounded = options.timeout.has_value();
  const auto deadline = Clock::now() + options.timeout.value_or(std::chrono::milliseconds(0));
  const std::size_t cap = options.max_bytes.value_or(static_cast<std::size_t>(-1));
  char buffer[65536];

  auto take = [&](std::string& into, bool& truncated, std::string_view bytes) {
    std::size_t room = into.size() < cap ? cap - into.size() : 0;
    if (bytes.size() > room) truncated = true;
    into.append(bytes.substr(0, room));
  };

  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int out_at = -1, err_at = -1, cancel_at = -1;
    if (child.stdout_fd() >= 0) {
      out_at = static_cast<int>(count);
      fds[count++] = {child.stdout_fd(), POLLIN, 0};
    }
    if (child.stderr_fd() >= 0) {
      err_at = static_cast<int>(count);
      fds[count++] = {child.stderr_fd(), POLLIN, 0};
    }
    if (out_at < 0 && err_at < 0) break;
    if (options.cancel_fd >= 0) {
      cancel_at = static_cast<int>(count);
      fds[count++] = {options.cancel_fd, POLLIN, 0};
    }

    int wait_ms = -1;
    if (bounded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the deadline check above decides
    if (cancel_at >= 0 && fds[static_cast<std::size_t>(cancel_at)].revents != 0) {
      result.cancelled = true;
      break;
    }
    auto drain = [&](int at, int fd, std::string& into, bool& truncated, void (Child::*close)()) {
      if (at < 0 || fds[static_cast<std::size_t>(at)].revents == 0) return;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {
        (child.*close)();
        return;
      }
      take(into, truncated, std::string_view(buffer, static_cast<std::size_t>(n)));
    };
    drain(out_at, child.stdout_fd(), result.out, result.out_truncated, &Child::close_stdout);
    drain(err_at, child.stderr_fd(), result.err, result.err_truncated, &Child::close_stderr);
  }
  return result;
}

}  // namespace tevra::platform
