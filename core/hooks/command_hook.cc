// Command hooks: the hook input on the shell's standard input, the answer on its standard output
// and the block reason on its standard error. Writing and reading run together under the time
// limit, so a hook that never reads a large input still times out instead of holding the run.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/async/cancel_fd.h"
#include "core/base/utf8.h"
#include "core/hooks/handlers.h"
#include "core/log/log.h"
#include "core/platform/process.h"
#include "core/platform/shell.h"
#include "core/platform/sigpipe.h"

namespace tevra::hooks::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Output kept per stream; a hook printing without end must not exhaust our memory.
constexpr std::size_t kMaxStreamBytes = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kKillGrace{1000};
// How long the outputs may stay open once the hook itself has exited: a process it started in the
// background (`notify-send ... &`, a daemon) inherits them and may hold them for good. After this
// the hook's answer is what it wrote, and the strays of its group are stopped.
constexpr std::chrono::milliseconds kOutputGrace{2000};
// How often the exit is looked for while the outputs are open (nothing signals it through them).
constexpr int kExitPollMs = 50;

// Variables of the host application that a hook must not see.
constexpr const char* kHostVariables[] = {"PAVIX_HOST_CHANNEL_CMD", "PAVIX_ROUTER_CREDENTIAL_HOST_CMD",
                                          "PAVIX_ROUTER_BASE_URL", "PAVIX_PROJECT_LIST", "PAVIX_PROJECT_CHANNEL_FD"};

using platform::SigpipeBlocked;

using async::CancelFd;

void set_nonblocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<std::string> hook_environment(const HookRunner& runner, bool from_project) {
  std::vector<std::string> env = from_project ? platform::environment_without_secrets()
                                              : platform::current_environment();
  for (const char* name : kHostVariables) platform::set_env_entry(env, name, std::nullopt);
  if (runner.managed_dir) {
    platform::set_env_entry(env, "PAVIX_MANAGED_DIR", *runner.managed_dir);
  } else {
    platform::set_env_entry(env, "PAVIX_MANAGED_DIR", std::nullopt);
  }
  return env;
}

struct Stream {
  int fd = -1;
  std::string data;
};

// Reads what is there; false at the end of input. Errors other than "try again" are returned.
std::expected<bool, int> drain(Stream& s) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = kMaxStreamBytes - std::min(kMaxStreamBytes, s.data.size());
      s.data.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return std::unexpected(errno);
  }
}

// The wait until `deadline`, -1 (no limit) for time_point::max().
int poll_timeout_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

HookOutcome run_command_hook(const HookRunner& runner, const hook_config::CommandHook& hook,
                             const HookInvocation& common, const std::string& input, Limit limit,
                             const async::CancelToken& cancel, bool from_project) {
  auto bash = platform::find_git_bash();
  if (!bash) return outcome::Error{bash.error().to_string(), 1};

  platform::SpawnOptions options;
  options.argv = {bash->string(), "-c", hook.command};
  options.cwd = hook.cwd ? std::filesystem::path(*hook.cwd) : common.cwd;
  options.env = hook_environment(runner, from_project);
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  options.kill_grace = kKillGrace;
  options.command_path = true;  // the plugins' bin folders

  SigpipeBlocked sigpipe_blocked;
  CancelFd cancel_fd(cancel);
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();

  auto spawned = platform::Child::spawn(options);
  if (!spawned) return outcome::Error{"failed to spawn hook: " + spawned.error().to_string(), -1};
  platform::Child& child = *spawned;

  Stream out{child.release_stdout(), {}};
  Stream err{child.release_stderr(), {}};
  struct Closer {
    Stream& s;
    ~Closer() {
      if (s.fd >= 0) ::close(s.fd);
    }
  } close_out{out}, close_err{err};
  set_nonblocking(child.stdin_fd());
  set_nonblocking(out.fd);
  set_nonblocking(err.fd);

  std::size_t written = 0;
  if (input.empty()) child.close_stdin();
  // Writes what the pipe takes now. A failure other than a full pipe ends the writing: the hook
  // went away (or closed its input) without reading it all, which is not an error of the run.
  auto write_input = [&] {
    while (written < input.size()) {
      const ssize_t w = ::write(child.stdin_fd(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      TEVRA_WARN(kRunnerLogTarget, "failed to write hook stdin", log::field("err", std::strerror(errno)));
      written = input.size();
    }
    child.close_stdin();
  };

  auto abandon = [&](HookOutcome why) -> HookOutcome {
    child.kill_group();
    return why;
  };

  // Until both outputs end and the hook has exited, whichever comes last; the outputs get a short
  // grace after the exit.
  std::optional<platform::ExitStatus> status;
  std::optional<Clock::time_point> exited_at;
  while (out.fd >= 0 || err.fd >= 0 || !status) {
    if (cancel.is_cancelled()) return abandon(cancelled_error());
    if (!status && (status = child.try_wait())) exited_at = Clock::now();
    // A hook that has exited within its limit answered: what holds its outputs gets the grace
    // below, however little of the limit is left.
    if (!status && Clock::now() >= deadline) return abandon(outcome::Timeout{});
    const bool outputs_done = out.fd < 0 && err.fd < 0;
    if (outputs_done && status) break;
    if (status && Clock::now() - *exited_at >= kOutputGrace) {
      // Whatever holds the outputs open is no longer the hook: what it wrote is its answer.
      for (Stream* stream : {&out, &err}) {
        if (stream->fd < 0) continue;
        (void)drain(*stream);
        ::close(stream->fd);
        stream->fd = -1;
      }
      child.kill_group(std::chrono::milliseconds(0));
      break;
    }
    pollfd fds[4];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (child.stdin_fd() >= 0) {
      in_slot = static_cast<int>(n);
      fds[n++] = pollfd{child.stdin_fd(), POLLOUT, 0};
    }
    if (out.fd >= 0) {
      out_slot = static_cast<int>(n);
      fds[n++] = pollfd{out.fd, POLLIN, 0};
    }
    if (err.fd >= 0) {
      err_slot = static_cast<int>(n);
      fds[n++] = pollfd{err.fd, POLLIN, 0};
    }
    if (cancel_fd.fd() >= 0) fds[n++] = pollfd{cancel_fd.fd(), POLLIN, 0};
    // Nothing signals the exit through the outputs, so the wait for it polls: often once they
    // have ended, now and then while they are open.
    int timeout_ms = poll_timeout_ms(deadline);
    const int exit_poll = outputs_done ? 20 : kExitPollMs;
    if (!status) timeout_ms = timeout_ms < 0 ? exit_poll : std::min(timeout_ms, exit_poll);
    if (status) {
      const auto grace_left = std::chrono::ceil<std::chrono::milliseconds>(*exited_at + kOutputGrace - Clock::now());
      const int left = static_cast<int>(std::max<long long>(grace_left.count(), 0));
      timeout_ms = timeout_ms < 0 ? left : std::min(timeout_ms, left);
    }
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return abandon(outcome::Error{std::string("failed to collect hook output: ") + std::strerror(errno), -1});
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) write_input();
    for (auto [slot, stream] : {std::pair{out_slot, &out}, std::pair{err_slot, &err}}) {
      if (slot < 0 || fds[slot].revents == 0) continue;
      auto more = drain(*stream);
      if (!more) {
        return abandon(
            outcome::Error{std::string("failed to collect hook output: ") + std::strerror(more.error()), -1});
      }
      if (!*more) {
        ::close(stream->fd);
        stream->fd = -1;
      }
    }
  }
  // The hook ended before taking all its input: the last write reports why.
  if (child.stdin_fd() >= 0) write_input();
  child.close_stdin();

  const std::string stdout_text = base::utf8_lossy(out.data);
  const std::string stderr_text = base::utf8_lossy(err.data);
  const int code = status->code.value_or(-1);
  if (code == 0) {
    std::string parse_error;
    if (auto got = outcome_from_answer(stdout_text, parse_error)) return std::move(*got);
    TEVRA_WARN(kRunnerLogTarget, "hook stdout JSON parse failed; treating as allow", log::str("err", parse_error));
    return outcome::Allow{};
  }
  const std::string trimmed_err(base::trim_ws(stderr_text));
  if (code == 2) return outcome::Block{trimmed_err.empty() ? std::string("blocked by hook (exit 2)") : trimmed_err};
  return outcome::Error{trimmed_err, code};
}

}  // namespace tevra::hooks::detail
