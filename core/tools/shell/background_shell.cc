#include "core/tools/shell/background_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/background/bg_meta.h"
#include "core/background/bg_paths.h"
#include "core/background/bg_process.h"
#include "core/background/bg_store.h"
#include "core/base/known_secrets.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/bash_split.h"
#include "core/platform/atomic_write.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/tools/shell/bash_command.h"
#include "core/tools/shell/rule_file_watch.h"

namespace tevra::tools::shell {

namespace fs = std::filesystem;
using provider::AgentError;

namespace {

constexpr std::string_view kBgShellTarget = log::targets::kCoreToolsRunBash;
constexpr auto kDefaultBudget = std::chrono::milliseconds(10000);
// How long the end of a background shell waits for its output to reach the log.
constexpr auto kDrainGrace = std::chrono::milliseconds(2000);

// ---- known long-running commands --------------------------------------------------------------

std::string_view program_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_option(std::string_view word) { return word.starts_with("-"); }

// The first word at or after `from` that is not an option.
std::optional<std::string_view> operand(const std::vector<std::string>& w, std::size_t from) {
  for (std::size_t i = from; i < w.size(); ++i) {
    if (!is_option(w[i])) return std::string_view(w[i]);
  }
  return std::nullopt;
}

bool any_word(const std::vector<std::string>& w, std::size_t from, std::initializer_list<std::string_view> names) {
  for (std::size_t i = from; i < w.size(); ++i) {
    for (std::string_view n : names) {
      if (w[i] == n) return true;
    }
  }
  return false;
}

// A package script that keeps running: dev, start, watch, serve, or one of their "name:variant"s.
bool long_running_script(std::string_view name) {
  for (std::string_view s : {"dev", "start", "watch", "serve"}) {
    if (name == s || (name.starts_with(s) && name.size() > s.size() && name[s.size()] == ':')) return true;
  }
  return false;
}

bool is_python(std::string_view name) {
  if (name == "python" || name == "python3") return true;
  if (!name.starts_with("python3.")) return false;
  const std::string_view minor = name.substr(8);
  return !minor.empty() && minor.find_first_not_of("0123456789") == std::string_view::npos;
}

bool long_running_words(const std::vector<std::string>& w, std::size_t at) {
  if (at >= w.size()) return false;
  const std::string_view cmd = program_name(w[at]);
  // Runners that start another program: that program decides.
  if (cmd == "npx" || cmd == "pnpx" || cmd == "bunx") {
    for (std::size_t i = at + 1; i < w.size(); ++i) {
      if (!is_option(w[i])) return long_running_words(w, i);
    }
    return false;
  }
  if (cmd == "bundle" && at + 1 < w.size() && w[at + 1] == "exec") return long_running_words(w, at + 2);
  if (is_python(cmd)) {
    for (std::size_t i = at + 1; i + 1 < w.size(); ++i) {
      if (w[i] == "-m") return long_running_words(w, i + 1);
    }
    return false;
  }
  if (cmd == "npm" || cmd == "pnpm" || cmd == "yarn" || cmd == "bun") {
    std::optional<std::string_view> script;
    for (std::size_t i = at + 1; i < w.size(); ++i) {
      if (w[i] == "run" || w[i] == "run-script") {
        script = operand(w, i + 1);
        break;
      }
    }
    if (!script) script = operand(w, at + 1);
    return script && long_running_script(*script);
  }
  if (cmd == "vite") {
    const auto sub = operand(w, at + 1);
    return !sub || (*sub != "build" && *sub != "optimize");
  }
  if (cmd == "next") {
    const auto sub = operand(w, at + 1);
    return sub && (*sub == "dev" || *sub == "start");
  }
  if (cmd == "uvicorn" || cmd == "gunicorn") return true;
  if (cmd == "flask") return any_word(w, at + 1, {"run"});
  if (cmd == "jupyter") {
    const auto sub = operand(w, at + 1);
    return sub && (*sub == "notebook" || *sub == "lab" || *sub == "server");
  }
  if (cmd == "jupyter-lab" || cmd == "jupyter-notebook" || cmd == "jupyter-server") return true;
  if (cmd == "rails") {
    const auto sub = operand(w, at + 1);
    return sub && (*sub == "server" || *sub == "s");
  }
  if (cmd == "cargo") {
    const auto sub = operand(w, at + 1);
    return sub && *sub == "watch";
  }
  if (cmd == "tsc") return any_word(w, at + 1, {"-w", "--watch"});
  return false;
}

// ---- task folders -----------------------------------------------------------------------------

std::string errno_message(int code) { return platform::errno_text(code); }

// A task folder being made under a ".pending-" name; published under the pid when complete, so
// a scan never meets a task folder without its process file.
struct Draft {
  fs::path root;
  fs::path dir;
};

std::expected<Draft, std::string> make_draft() {
  auto root = background::bg_root_dir();
  if (!root) return std::unexpected(root.error().to_string());
  if (auto made = platform::ensure_private_dir(*root); !made) return std::unexpected(made.error().to_string());
  Draft d{*root, *root / background::bg_pending_name()};
  if (::mkdir(d.dir.c_str(), 0700) != 0) return std::unexpected(d.dir.string() + ": " + errno_message(errno));
  return d;
}

void discard(const Draft& d) {
  std::error_code ec;
  fs::remove_all(d.dir, ec);
}

// Writes the process file and meta.json, then puts the folder under the pid (a folder of that
// number left from an earlier process of the same number is stale: the number is ours now).
std::expected<fs::path, std::string> publish(const Draft& d, std::int32_t pid, const BackgroundOwner& owner) {
  auto id = background::bg_identity_for_child(pid);
  if (!id) return std::unexpected("the command's process cannot be read");
  platform::AtomicWriteOptions private_file;
  private_file.new_file_mode = 0600;
  if (auto w = platform::atomic_write(d.dir / std::string(background::kBgProcessFile),
                                      background::bg_identity_text(*id), private_file);
      !w) {
    return std::unexpected(w.error().to_string());
  }
  background::BgMeta meta;
  meta.cwd = background::bg_cwd_text(owner.cwd);
  meta.command = owner.command;
  meta.started_at = base::format_rfc3339_utc(base::now());
  meta.mode = background::BgMode::kBackground;
  if (!owner.session_log_path.empty()) meta.session_path = owner.session_log_path;
  meta.keep_after_task = false;
  meta.status = background::BgStatus::kRunning;
  auto text = background::bg_meta_to_json(meta);
  if (!text) return std::unexpected(text.error().to_string());
  if (auto w = platform::atomic_write(d.dir / "meta.json", *text, private_file); !w) {
    return std::unexpected(w.error().to_string());
  }
  const fs::path target = d.root / std::to_string(pid);
  std::error_code ec;
  fs::remove_all(target, ec);
  if (::rename(d.dir.c_str(), target.c_str()) != 0)
    return std::unexpected(target.string() + ": " + errno_message(errno));
  return target;
}

// The watcher's report: what the command changed in the files that hold the user's rules up to
// its end is put back, and the main agent is woken with the exit status and the log's tail (and
// what was put back). The watch stays open while what the command left running lives.
std::move_only_function<void(const background::BgShellEnd&, const async::CancelToken&)> wake_on_end(
    const BackgroundOwner& owner, fs::path log_path) {
  if (!owner.can_wake()) return {};
  return [shells = owner.shells, command = owner.command, log_path = std::move(log_path)](
             const background::BgShellEnd& end, const async::CancelToken& stop) {
    for (const platform::PutBack& p : platform::check_watched_files()) {
      TEVRA_WARN(kBgShellTarget, "a background command changed a file that holds the user's rules",
                 log::str("path", p.path.string()), log::str("error", p.error));
    }
    std::optional<protocol::CommandSender> sender = shells->main_agent();
    if (!sender) return;
    protocol::BackgroundEvent event;
    event.kind = protocol::BackgroundEvent::Kind::kCompleted;
    event.task_id = std::to_string(end.pid);
    event.text = background::bg_shell_end_text(end);
    event.shell = true;
    std::string transcript = background_transcript(command, end, read_log_tail(log_path, kWakeTailBytes));
    if (std::string notice = take_put_back_notice(); !notice.empty()) transcript += "\n" + notice;
    // The model reads it as it reads a tool result: no value known to be secret in it.
    transcript = base::mask_known_secrets(transcript);
    if (!sender->send(protocol::AgentCommand(protocol::cmd::BackgroundWake{std::move(event), transcript}), stop)) {
      TEVRA_DEBUG(kBgShellTarget, "background command ended after the main agent", log::field("pid", end.pid));
    }
  };
}

// Once nothing of a command is left (its shell and what it left running, however it detached):
// its watch closes, putting back what changed since it was last checked. The user hears of it
// with the next batch of calls or at the end of the session, the model with its next result.
std::move_only_function<void()> close_watch_when_gone(std::shared_ptr<platform::FileWatch> watch) {
  if (!watch) return {};
  return [watch = std::move(watch)] {
    for (const platform::PutBack& p : watch->close()) {
      TEVRA_WARN(kBgShellTarget, "a command changed a file that holds the user's rules",
                 log::str("path", p.path.string()), log::str("error", p.error));
    }
  };
}

void announce(const BackgroundOwner& owner, std::int32_t pid, bool moved, const async::CancelToken& cancel) {
  (void)owner.events.send(protocol::AgentEvent(protocol::ev::BgShellStarted{std::to_string(pid), owner.command, moved}),
                          cancel);
}

int lift_fd(int fd) {
  if (fd > 2 || fd < 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

std::chrono::milliseconds foreground_budget() {
  auto text = platform::env_nonempty(kForegroundBudgetEnv);
  if (!text) return kDefaultBudget;
  std::uint64_t ms = 0;
  const auto r = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (r.ec != std::errc() || r.ptr != text->data() + text->size() || ms == 0 || ms > 86'400'000) return kDefaultBudget;
  return std::chrono::milliseconds(ms);
}

bool auto_background_command(std::string_view command) {
  for (const std::string& simple : permissions::bash_split_commands(command)) {
    const std::vector<std::string> words = permissions::bash_words(simple);
    const auto rest = permissions::bash_skip_wrappers(words);
    if (long_running_words(std::vector<std::string>(rest.begin(), rest.end()), 0)) return true;
  }
  return false;
}

std::size_t background_shells_limit() {
  auto text = platform::env_nonempty(kMaxBackgroundShellsEnv);
  if (!text) return kDefaultBackgroundShells;
  const std::string_view digits = base::trim_ws(*text);
  std::size_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n < 1 || n > 256) {
    return kDefaultBackgroundShells;
  }
  return n;
}

std::string background_shells_busy_text(std::string_view tool_name, const background::BgShellsBusy& busy) {
  std::string held;
  if (busy.leftovers > 0) {
    held = fmt::format(" ({} of them what earlier commands left running, which ends with the session)", busy.leftovers);
  }
  return fmt::format(
      "{}: {} background shells are already running{}, the most that run at once (set by {}, 1-256, default {}); "
      "nothing was started. Stop one with shell_bg_kill (shell_bg_list shows them) or wait for one to end, then "
      "start this one again.",
      tool_name, busy.running, held, kMaxBackgroundShellsEnv, kDefaultBackgroundShells);
}

BackgroundOwner background_owner_of(const ToolContext& context, std::string command) {
  BackgroundOwner owner;
  owner.command = std::move(command);
  owner.cwd = context.working_dir;
  owner.session_log_path = context.session_log_path;
  owner.events = context.events;
  owner.shells = context.shared.background_shells;
  owner.wakes = !context.own_background_task_id.has_value();
  return owner;
}

std::expected<BackgroundTask, AgentError> start_background_command(const ShellRunRequest& req,
                                                                   const BackgroundOwner& owner) {
  if (req.cancel.is_cancelled()) return std::unexpected(AgentError::cancelled());
  // A bounded number run at once: past it nothing is made or started.
  auto place = background::bg_shell_take_place(background_shells_limit());
  if (!place) return std::unexpected(tool_error(background_shells_busy_text(req.tool_name, place.error())));
  auto options = build_bash_command(req.script);
  if (!options) return std::unexpected(tool_error(options.error()));
  options->cwd = req.cwd;
  apply_color_env(*options);
  apply_host_env(*options, req.managed_dir);

  auto draft = make_draft();
  if (!draft) return std::unexpected(tool_error(req.tool_name + ": background: " + draft.error()));
  const fs::path log = draft->dir / "log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  int pipe_fds[2] = {-1, -1};
  if (log_fd < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int code = errno;
    if (log_fd >= 0) ::close(log_fd);
    discard(*draft);
    return std::unexpected(tool_error(req.tool_name + ": background: " + log.string() + ": " + errno_message(code)));
  }
  // The log is written by a pump of ours, so that it keeps no more than the first part of a
  // flood while the command goes on printing.
  auto output = std::make_shared<OutputLog>(log_fd, req.output_file_limit);
  const int write_end = lift_fd(pipe_fds[1]);
  // Detached from everything of ours: its own session (no terminal to read or paint over), its
  // own group, nothing but the pipe to the log to write to.
  options->stdout_mode = platform::Stdio::fd;
  options->stdout_fd = write_end;
  options->stderr_mode = platform::Stdio::fd;
  options->stderr_fd = write_end;
  options->new_session = true;
  options->kill_grace = background::kBgKillGrace;
  // Its kill, its time limit and the end of the session reach everything it started, however
  // it detached (its own session, a double fork, `nohup ... &`).
  options->contain_descendants = true;
  auto spawned = platform::Child::spawn(*options);
  if (write_end >= 0) ::close(write_end);
  if (!spawned) {
    ::close(pipe_fds[0]);
    discard(*draft);
    return std::unexpected(tool_error(req.tool_name + ": spawn: " + spawned.error().os.os_text()));
  }
  // Both streams go to the log only; the pump ends when the last writer (what the command left
  // running included) has gone, or with the watcher.
  auto pump = std::make_shared<OutputPump>(pipe_fds[0], std::make_shared<StreamCapture>(), nullptr, std::nullopt,
                                           std::move(output));
  pump->move_to_log();
  platform::Child child = std::move(*spawned);
  const std::int32_t pid = child.pid();
  auto dir = publish(*draft, pid, owner);
  if (!dir) {
    (void)child.kill_group();
    discard(*draft);
    return std::unexpected(tool_error(req.tool_name + ": background: " + dir.error()));
  }
  // Interrupted while it started: it is ended again and leaves nothing behind.
  if (req.cancel.is_cancelled()) {
    (void)child.kill_group();
    background::bg_task_dir_remove(pid);
    return std::unexpected(AgentError::cancelled());
  }
  announce(owner, pid, false, req.cancel);
  const fs::path log_path = *dir / "log";
  // Once the shell has ended, what it printed is in the log before its end is reported.
  auto drain = [pump = std::move(pump)] { (void)pump->wait_finished(kDrainGrace); };
  background::bg_shell_watch({std::move(child), std::nullopt, std::move(drain), wake_on_end(owner, log_path),
                              close_watch_when_gone(owner.rule_watch)});
  return BackgroundTask{pid, log_path};
}

// ---- moving a foreground command --------------------------------------------------------------

PendingOutput::PendingOutput(fs::path path, std::shared_ptr<OutputLog> log)
    : path_(std::move(path)), log_(std::move(log)) {}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), log_(std::move(other.log_)) {}

PendingOutput::~PendingOutput() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

fs::path PendingOutput::release() { return std::exchange(path_, fs::path()); }

std::optional<PendingOutput> PendingOutput::create(std::uint64_t limit) {
  auto root = background::bg_root_dir();
  if (!root) return std::nullopt;
  if (!platform::ensure_private_dir(*root)) return std::nullopt;
  fs::path path = *root / background::bg_pending_name();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return std::optional<PendingOutput>(PendingOutput(std::move(path), std::make_shared<OutputLog>(fd, limit)));
}

std::expected<BackgroundTask, MovingCommand> move_to_background(MovingCommand command, const BackgroundOwner& owner,
                                                                const async::CancelToken& cancel) {
  auto place = background::bg_shell_take_place(background_shells_limit());
  if (!place) {
    TEVRA_DEBUG(kBgShellTarget, "as many background shells run as may; the command stays in the foreground",
                log::field("running", place.error().running));
    return std::unexpected(std::move(command));
  }
  auto draft = make_draft();
  if (!draft) {
    TEVRA_DEBUG(kBgShellTarget, "cannot move a command to the background", log::str("error", draft.error()));
    return std::unexpected(std::move(command));
  }
  const fs::path pending = command.output.release();
  if (pending.empty() || ::rename(pending.c_str(), (draft->dir / "log").c_str()) != 0) {
    // The pumps write on into the open file; only its name goes.
    std::error_code ec;
    if (!pending.empty()) fs::remove(pending, ec);
    discard(*draft);
    return std::unexpected(std::move(command));
  }
  const std::int32_t pid = command.child.pid();
  auto dir = publish(*draft, pid, owner);
  if (!dir) {
    TEVRA_DEBUG(kBgShellTarget, "cannot move a command to the background", log::str("error", dir.error()));
    discard(*draft);
    return std::unexpected(std::move(command));
  }
  announce(owner, pid, true, cancel);
  const fs::path log_path = *dir / "log";
  background::bg_shell_watch({std::move(command.child), command.deadline, std::move(command.drain),
                              wake_on_end(owner, log_path), close_watch_when_gone(owner.rule_watch)});
  return BackgroundTask{pid, log_path};
}

bool keep_leftovers(platform::Child child, std::shared_ptr<platform::FileWatch> rule_watch) {
  auto place = background::bg_shell_take_place(background_shells_limit());
  if (!place) {
    TEVRA_DEBUG(kBgShellTarget, "a command left processes running; as many background shells run as may, so they end",
                log::field("pid", child.pid()), log::field("running", place.error().running));
    (void)child.kill_group(background::kBgKillGrace);
    if (auto gone = close_watch_when_gone(std::move(rule_watch))) gone();
    return false;
  }
  TEVRA_DEBUG(kBgShellTarget, "a command left processes running; they stay until they end or the session does",
              log::field("pid", child.pid()));
  background::bg_hold_leftovers(std::move(child), close_watch_when_gone(std::move(rule_watch)));
  return true;
}

std::string background_transcript(std::string_view command, const background::BgShellEnd& end, std::string_view tail) {
  // One line for the command, however it was written.
  std::string line;
  bool gap = false;
  for (char c : command) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      gap = !line.empty();
      continue;
    }
    if (gap) line += ' ';
    gap = false;
    line += c;
  }
  std::string out = "$ " + line;
  if (!end.timed_out && end.status.code && *end.status.code == 0) {
    out += " (exit 0)";
  } else {
    out += " \u2192 " + background::bg_shell_end_text(end);
  }
  out += "\n";
  out += tail;
  return out;
}

std::string read_log_tail(const fs::path& log_path, std::size_t max_bytes) {
  const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
    bytes.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // Cut inside the file: start at the next whole line.
    if (from > 0) {
      const std::size_t nl = bytes.find('\n');
      if (nl != std::string::npos && nl + 1 < bytes.size()) bytes.erase(0, nl + 1);
    }
  }
  ::close(fd);
  return base::utf8_lossy(bytes);
}

}  // namespace tevra::tools::shell
