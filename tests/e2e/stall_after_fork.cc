// Preloaded into pavix by the guard test: in a child pavix itself forks without an exec (the
// group guard is the only one), the C library's process-group, name, signal and signal-mask calls
// stall for a while before they run, as a sanitizer's interceptor stuck on a lock another thread
// held at the fork would. Every other process is untouched: pavix itself, what it starts with an
// exec, and the child a process keeper (pavix started again to keep a command) forks to run the
// command, which must start at once for the run's first result to come back.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace {

long loaded_in = ::syscall(SYS_getpid);

// Whether this process was started as a process keeper: its arguments hold the keeper's switch.
bool started_as_keeper() {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char args[8192];
  long got = 0;
  for (long n; got < static_cast<long>(sizeof args) - 1 &&
               (n = ::syscall(SYS_read, fd, args + got, sizeof args - 1 - static_cast<std::size_t>(got))) > 0;) {
    got += n;
  }
  ::syscall(SYS_close, fd);
  constexpr char kSwitch[] = "--pavix-process-keeper";
  for (long at = 0; at < got; at += static_cast<long>(std::strlen(args + at)) + 1) {
    if (std::strcmp(args + at, kSwitch) == 0) return true;
  }
  return false;
}

bool keeper = started_as_keeper();

void stall_in_forked_child() {
  if (keeper || ::syscall(SYS_getpid) == loaded_in) return;
  timespec ts{20, 0};
  while (::syscall(SYS_nanosleep, &ts, &ts) != 0) {
  }
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int setpgid(pid_t pid, pid_t pgid) {
  stall_in_forked_child();
  return static_cast<int>(::syscall(SYS_setpgid, pid, pgid));
}

int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  const unsigned long a2 = va_arg(args, unsigned long);
  const unsigned long a3 = va_arg(args, unsigned long);
  const unsigned long a4 = va_arg(args, unsigned long);
  const unsigned long a5 = va_arg(args, unsigned long);
  va_end(args);
  stall_in_forked_child();
  return static_cast<int>(::syscall(SYS_prctl, option, a2, a3, a4, a5));
}

int sigaction(int signo, const struct sigaction* action, struct sigaction* old) {
  stall_in_forked_child();
  using Real = int (*)(int, const struct sigaction*, struct sigaction*);
  static const Real real = next<Real>("sigaction");
  return real(signo, action, old);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  stall_in_forked_child();
  using Real = int (*)(int, const sigset_t*, sigset_t*);
  static const Real real = next<Real>("sigprocmask");
  return real(how, set, old);
}

}  // extern "C"
