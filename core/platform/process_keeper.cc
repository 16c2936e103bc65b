#include "core/platform/process_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "core/platform/process.h"

namespace tevra::platform {

namespace {

// How long the keeper goes on sending SIGKILL to what is left after the grace.
constexpr std::chrono::milliseconds kKillBound{5000};

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Decimal digits of a non-negative number into `out`, for the started child, which allocates
// nothing before it runs the program.
std::string_view decimal(int value, char (&out)[16]) {
  const auto r = std::to_chars(out, out + sizeof out, value);
  return std::string_view(out, static_cast<std::size_t>(r.ptr - out));
}

// The program, started from the keeper with the signal state it was given. A keeper killed
// outright (SIGKILL, which it cannot act on) takes the program along rather than leave it
// running unkept.
[[noreturn]] void run_program(const char* program, char** argv, const sigset_t& mask,
                              const struct sigaction& pipe_action, pid_t keeper) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != keeper) ::_exit(127);
  (void)::sigaction(SIGPIPE, &pipe_action, nullptr);
  (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execv(program, argv);
  const int code = errno;
  char digits[16];
  write_text(2, "pavix: cannot run ");
  write_text(2, program);
  write_text(2, " (os error ");
  write_text(2, decimal(code, digits));
  write_text(2, ")\n");
  ::_exit(code == ENOENT ? 127 : 126);
}

}  // namespace

bool is_process_keeper_call(int argc, char** argv) {
  return argc >= 5 && argv[1] != nullptr && std::string_view(argv[1]) == kProcessKeeperArg;
}

void use_this_executable_as_process_keeper() { set_process_keeper({"/proc/self/exe", std::string(kProcessKeeperArg)}); }

int process_keeper_main(int argc, char** argv) {
  if (!is_process_keeper_call(argc, argv)) return 127;
  std::chrono::milliseconds grace{2000};
  {
    const std::string_view text(argv[2]);
    long long ms = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && ms >= 0 && ms <= 600'000) {
      grace = std::chrono::milliseconds(ms);
    }
  }
  const char* program = argv[3];
  char** program_argv = argv + 4;
  (void)::prctl(PR_SET_NAME, "pavix-keeper", 0, 0, 0);

  // The line to the owner is our standard input; it moves out of the way, and the program reads
  // /dev/null.
  int line = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null_in >= 0) {
    (void)::dup2(null_in, 0);
    ::close(null_in);
  }
  // Orphans among the program's descendants come to us, not to init: the tree below us holds
  // every one of them while we live.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  sigset_t watched, old_mask;
  sigemptyset(&watched);
  for (int signo : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&watched, signo);
  (void)::sigprocmask(SIG_BLOCK, &watched, &old_mask);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  // A line whose owner is gone must not end us before we end what we keep.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, &old_pipe);

  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) run_program(program, program_argv, old_mask, old_pipe, self);
  if (child < 0) {
    write_text(2, "pavix: cannot start the command\n");
    return 127;
  }
  // Our copies of the program's output go, so their readers see the end when the program's own
  // processes are done with them.
  if (const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null_out >= 0) {
    (void)::dup2(null_out, 1);
    (void)::dup2(null_out, 2);
    ::close(null_out);
  }

  std::optional<int> program_raw;
  auto exit_code = [&] {
    if (!program_raw) return 0;
    if (WIFEXITED(*program_raw)) return WEXITSTATUS(*program_raw);
    if (WIFSIGNALED(*program_raw)) return 128 + WTERMSIG(*program_raw);
    return 0;
  };
  auto report = [&](int raw) {
    if (line < 0) return;
    std::string text;
    if (WIFEXITED(raw)) text = "exit " + std::to_string(WEXITSTATUS(raw)) + "\n";
    if (WIFSIGNALED(raw)) text = "signal " + std::to_string(WTERMSIG(raw)) + "\n";
    if (!text.empty()) (void)::send(line, text.data(), text.size(), MSG_NOSIGNAL);
  };
  // Reaps whoever has ended; true when nobody is left in our care.
  auto reap = [&] {
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(-1, &raw, WNOHANG);
      if (r > 0) {
        if (r == child) {
          program_raw = raw;
          report(raw);
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      return r < 0 && errno == ECHILD;
    }
  };
  auto end_all = [&] {
    (void)end_descendants(::getpid(), grace, kKillBound, false, [&] {
      (void)reap();
      return true;
    });
  };

  for (;;) {
    if (reap()) break;
    pollfd fds[2] = {{signals, POLLIN, 0}, {line, POLLIN, 0}};
    // Without a signal descriptor the children are looked for now and then.
    const int ready = ::poll(fds, 2, signals >= 0 ? -1 : 50);
    if (ready < 0 && errno != EINTR) {
      // Nothing to wait on any more: what we keep goes, so that nothing is left unkept.
      end_all();
      (void)reap();
      break;
    }
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      bool asked_to_stop = false;
      signalfd_siginfo info{};
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) asked_to_stop = true;
      }
      if (asked_to_stop) end_all();
    }
    if (line >= 0 && fds[1].revents != 0) {
      char buffer[16];
      const ssize_t n = ::read(line, buffer, sizeof buffer);
      if (n > 0) {
        // Let go: what the program left running runs on without us.
        if (std::memchr(buffer, 'r', static_cast<std::size_t>(n)) != nullptr) return exit_code();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The owner is gone, however it ended: nothing of its outlives it.
        ::close(line);
        line = -1;
        end_all();
      }
    }
  }
  return exit_code();
}

}  // namespace tevra::platform
