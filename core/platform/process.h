// Child processes without a shell: spawn from an argv list with explicit environment, working
// folder and standard streams, each child in a process group of its own that can be killed as a
// whole, and always reaped. A guard process ends every group still running when this process
// dies without ending it (even by SIGKILL). A child may be handed the terminal as its foreground
// job (an editor). Used by shell commands, hooks, MCP stdio servers, the host channel, the
// sign-in client, the browser and folder openers, the editor and the clipboard programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/os_error.h"

namespace tevra::platform {

// What a child's standard stream is connected to.
enum class Stdio {
  null,     // /dev/null: the default, so a child never reads our terminal or input by accident
  pipe,     // a pipe whose other end the Child holds
  inherit,  // our own descriptor
  fd,       // a descriptor the caller opened (stdout and stderr: SpawnOptions::stdout_fd, stderr_fd)
};

struct SpawnOptions {
  // argv[0] is the program: a name without "/" is looked up in the PATH of the child's
  // environment (only absolute PATH entries, so no folder the child is started in is searched);
  // a name with "/" is used as it is (relative to `cwd` when relative).
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;  // our working folder when not given
  // The child's whole environment as "NAME=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::null;
  // With stdout_mode or stderr_mode Stdio::fd: the child's stream (a log file opened for
  // appending, say; both may name the same file). It stays the caller's, who closes it after the
  // spawn; the child keeps its own copy.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // How long kill_group and the destructor wait after SIGTERM before sending SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
  // A session of its own (it still leads its own group): no controlling terminal, so the child
  // can neither paint over nor read from the terminal we own. nullopt: the process-wide default.
  std::optional<bool> new_session;
  // A terminal descriptor of our session: the child's group becomes that terminal's foreground
  // group before the program runs (an editor reads the keyboard and gets its Ctrl+C and Ctrl+Z),
  // and we take the terminal back when the child is reaped. Implies staying in our session. A
  // descriptor that is not our session's terminal is ignored. -1: none.
  int foreground_tty = -1;
  // The command path folders (set_command_path_dirs) go ahead of the child's PATH, and argv[0]
  // is looked up there first. Only for what the model, the hooks and MCP servers run: pavix's
  // own programs (git, the opener, the clipboard ...) are never looked up in a plugin's folder.
  bool command_path = false;
  // Every process the child starts stays within reach of kill_group however it detaches (a
  // session or group of its own, a double fork, `nohup ... &`): the child runs under a keeper
  // (set_process_keeper), a small process that adopts the orphans among its descendants, so
  // that they can always be found by parentage. The keeper leads the group and its pid is the
  // Child's; wait() reports the program's own end, and the keeper stays until whatever the
  // program left running has gone. Needs stdin_mode null (the program's input is /dev/null) and
  // no foreground_tty; without a keeper program the child starts as usual.
  bool contain_descendants = false;
  // A descriptor of ours that the child gets as its descriptor 3, for a program told to read
  // "/dev/fd/3" (git, its settings); -1: none. It stays the caller's, who closes it after the
  // spawn. Not with contain_descendants.
  int pass_fd = -1;
};

// Whether children whose options leave `new_session` unset get a session of their own. Off
// until a front end that owns the terminal (the full-screen UI) switches it on.
void set_new_session_default(bool on);
bool new_session_default();

struct SpawnError {
  enum class Kind { not_found, no_permission, bad_request, os };
  Kind kind = Kind::os;
  OsError os;

  std::string to_string() const { return os.to_string(); }
};

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // exit code when it exited
  std::optional<int> signal;  // signal number when a signal ended it

  bool success() const { return code && *code == 0; }
  std::string to_string() const;  // "exit status 3", "signal 9 (SIGKILL)"
};

// Whether a process group still has a member that is not a zombie.
bool process_group_alive(pid_t pgid);

// The live (not zombie) processes below `root` by parentage, `root` left out, in no order.
std::vector<pid_t> process_descendants(pid_t root);

// Ends every live descendant of `root`: SIGTERM (and SIGCONT) to each of them, and with
// `signal_group` to root's process group as well, up to `grace` for them to go, then SIGKILL to
// each one still there, round after round (what forks in between is found by the next), for at
// most `bound`. `root` itself is signalled only as a member of its group. `still_root` runs
// before every look (a parent reaps there) and says whether the number still names the process
// meant: once it does not (reaped, and perhaps handed out again), nothing more is signalled. A
// descendant that was orphaned escapes the walk unless `root` is a child subreaper, as a keeper
// is. True when none is left.
bool end_descendants(pid_t root, std::chrono::milliseconds grace, std::chrono::milliseconds bound, bool signal_group,
                     const std::function<bool()>& still_root = {});

// The command line that starts a keeper for SpawnOptions::contain_descendants: a program (an
// absolute path) and its leading arguments, to which the kill grace in milliseconds, the program
// to run and its argv are appended; the program answers them with process_keeper_main
// (process_keeper.h). Empty (the default): children are not contained.
void set_process_keeper(std::vector<std::string> command);
std::vector<std::string> process_keeper();

// Our environment as "NAME=value" entries, a starting point for SpawnOptions::env.
std::vector<std::string> current_environment();
// Sets (replacing) or, with nullopt, removes `name` in an entry list.
void set_env_entry(std::vector<std::string>& env, std::string_view name, std::optional<std::string_view> value);

// The variables whose values start-up copied from secrets.env into our environment (the
// environment had none of its own). Children that a repository configured, rather than the user,
// get our environment without them. Set once at start-up; tests may set it again.
void set_secret_env_names(std::vector<std::string> names);
std::vector<std::string> secret_env_names();
// current_environment() without the variables of secret_env_names().
std::vector<std::string> environment_without_secrets();

// Folders that go ahead of PATH, in this order (the `bin` folders of the loaded plugins), for
// the children started with SpawnOptions::command_path: the program is looked up there first and
// the child's PATH starts with them. Replaces the earlier list; an empty list leaves PATH as it
// is.
void set_command_path_dirs(std::vector<std::filesystem::path> dirs);
std::vector<std::filesystem::path> command_path_dirs();
// `path` (a PATH value, none when unset) with the command path folders ahead of it.
std::optional<std::string> with_command_path_dirs(std::optional<std::string_view> path);

class Child {
 public:
  // Starts the child in a group of its own and hands the group to the guard until the Child lets
  // go of it (destroyed, moved over, or detached).
  static std::expected<Child, SpawnError> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Still running: kills the group (SIGTERM, grace, SIGKILL) and reaps.
  ~Child();

  pid_t pid() const { return pid_; }
  pid_t pgid() const { return pid_; }  // the child leads its own group

  // Pipe ends (-1 when the stream is not a pipe or was closed). The Child owns them. Writing to
  // stdin after the child ended raises SIGPIPE unless install_signal_handlers() ignored it.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();
  // Hands a pipe end to the caller, who then closes it.
  int release_stdout();
  int release_stderr();

  // Exit status if the child has ended (reaping it), else nullopt. Never blocks. A foreground
  // child (SpawnOptions::foreground_tty) that was stopped, by Ctrl+Z say, is continued: nobody
  // else could, the shell being blocked on us.
  std::optional<ExitStatus> try_wait();
  // Waits for the child to end, at most `timeout` when given; nullopt when it is still running.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // SIGTERM to the whole group, up to `grace` (the spawn option when not given) for it to go,
  // SIGKILL to whatever is left, then reaps. Works after the leader has ended too: members it
  // left behind are still killed. Members that were handed to us as orphans (when this process
  // is a child subreaper) are reaped as well; otherwise their new parent reaps them, and a dead
  // member waiting for that does not delay the return. Returns the leader's exit status. Under a
  // keeper, every descendant is ended the same way, wherever it went, and the status is the
  // program's.
  ExitStatus kill_group(std::optional<std::chrono::milliseconds> grace = std::nullopt);
  // Sends one signal to the whole group.
  bool signal_group(int signo);
  // After the program's end: whether something it started still runs, a member of its group or,
  // under a keeper, any descendant however it detached. `settle`: how long a keeper is given to
  // leave, as it does at once when the program left nothing running.
  bool leftovers_alive(std::chrono::milliseconds settle = std::chrono::milliseconds(0));

  // The exit status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Gives up ownership of a running child: it keeps running and is reaped by a background
  // waiter, so it never becomes a zombie. The pipes are closed.
  void detach();

 private:
  Child() = default;
  void close_pipes();
  void reap_group_members();
  void reset();
  // Records a wait status; false for a stop (a foreground child is then continued).
  bool record(int raw);
  void reclaim_terminal();
  // Under a keeper: takes in what the keeper said and reaps it once it has ended.
  void poll_keeper();
  // Under a keeper whose program has ended: lets it go, leaving what the program left running
  // to run on, as it would without a keeper.
  void release_keeper();
  // Under a keeper not yet reaped: ends every descendant, then the keeper (SIGKILL should it
  // stay), and reaps it; status_ is set afterwards.
  void end_kept(std::chrono::milliseconds grace);
  // Under a keeper: lets go of it and of the program, without a signal.
  void forget_keeper();

  pid_t pid_ = -1;
  // Under a keeper: our end of the line to it (-1 once it closed), what it has sent but not yet
  // been read as a line, and its own end once reaped. status_ is then the program's.
  bool keeper_ = false;
  int keeper_fd_ = -1;
  std::string keeper_text_;
  std::optional<ExitStatus> keeper_status_;
  int tty_fd_ = -1;  // the terminal handed to the child's group until it is reaped
  int pidfd_ = -1;   // readable when the child ends; -1 where the kernel lacks pidfd_open
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::chrono::milliseconds kill_grace_{2000};
  std::optional<ExitStatus> status_;
};

struct ReadOptions {
  // Bytes kept per stream; the rest is read and dropped so the child never blocks on a full pipe.
  std::optional<std::size_t> max_bytes;
  // Stop waiting after this long, returning what was read (timed_out is then set).
  std::optional<std::chrono::milliseconds> timeout;
  // Stop early when this descriptor becomes readable (e.g. a cancel pipe); -1 for none.
  int cancel_fd = -1;
};

struct CapturedOutput {
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;
  bool cancelled = false;
};

// Reads the child's stdout and stderr pipes (whichever exist) together until both reach end of
// input, so neither can fill up and stall the child. Closes the pipes it drained. Does not wait
// for the child's exit.
CapturedOutput read_output(Child& child, const ReadOptions& options = {});

}  // namespace tevra::platform
