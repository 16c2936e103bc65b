#include "core/background/bg_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <thread>

#include "core/platform/process.h"

namespace tevra::background {

namespace {

struct ProcStat {
  char state = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<ProcStat> read_proc_stat(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view line(buffer, static_cast<std::size_t>(n));
  // "pid (comm) state ...": comm may hold blanks and parentheses, so the fields start after the
  // last ')'. The state is field 3, the start time field 22.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  ProcStat out;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (word.empty()) break;
    ++field;
    if (field == 3) out.state = word.front();
    if (field == 22) {
      if (std::from_chars(word.data(), word.data() + word.size(), out.start_ticks).ec != std::errc())
        return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::uint64_t self_start_ticks() {
  static const std::uint64_t ticks = process_start_ticks(static_cast<std::int32_t>(::getpid())).value_or(0);
  return ticks;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(std::int32_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat || is_dead_state(stat->state)) return std::nullopt;
  return stat->start_ticks;
}

std::optional<BgProcessIdentity> bg_identity_for_child(std::int32_t pid) {
  // Read while the child cannot have been reaped yet: its caller holds it unwaited.
  auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return BgProcessIdentity{pid, stat->start_ticks, static_cast<std::int32_t>(::getpid()), self_start_ticks()};
}

std::string bg_identity_text(const BgProcessIdentity& id) {
  return std::to_string(id.pid) + " " + std::to_string(id.start_ticks) + " " + std::to_string(id.owner_pid) + " " +
         std::to_string(id.owner_start_ticks) + "\n";
}

std::optional<BgProcessIdentity> bg_identity_parse(std::string_view text) {
  BgProcessIdentity id;
  auto next = [&](auto& value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
    const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    if (end == 0) return false;
    const auto r = std::from_chars(text.data(), text.data() + end, value);
    if (r.ec != std::errc() || r.ptr != text.data() + end) return false;
    text.remove_prefix(end);
    return true;
  };
  if (!next(id.pid) || !next(id.start_ticks) || !next(id.owner_pid) || !next(id.owner_start_ticks)) return std::nullopt;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  if (!text.empty() || id.pid <= 0 || id.owner_pid <= 0) return std::nullopt;
  return id;
}

std::optional<BgProcessIdentity> bg_identity_read(const std::filesystem::path& task_dir) {
  const std::string path = (task_dir / kBgProcessFile).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return bg_identity_parse(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool bg_identity_running(const BgProcessIdentity& id) {
  if (id.pid <= 0) return false;
  if (auto stat = read_proc_stat(id.pid)) {
    // The number names another process now: it is not handed out again while any process of
    // the old group lives, so that group is gone.
    if (stat->start_ticks != id.start_ticks) return false;
    if (!is_dead_state(stat->state)) return true;
  }
  // The leader has ended (or waits to be reaped); what it started in its group may live on.
  return platform::process_group_alive(id.pid);
}

bool bg_identity_owner_alive(const BgProcessIdentity& id) {
  auto ticks = process_start_ticks(id.owner_pid);
  return ticks && *ticks == id.owner_start_ticks;
}

bool bg_identity_owned_here(const BgProcessIdentity& id) {
  return id.owner_pid == static_cast<std::int32_t>(::getpid()) && id.owner_start_ticks == self_start_ticks();
}

bool bg_group_terminate(const BgProcessIdentity& id, std::chrono::milliseconds grace) {
  if (!bg_identity_running(id)) return false;
  auto same_leader = [&] {
    auto ticks = process_start_ticks(id.pid);
    return ticks && *ticks == id.start_ticks;
  };
  auto gone_within = [&](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (!bg_identity_running(id)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  };
  // A leader that left its group is still ours to end, when it is the same process.
  if (same_leader()) (void)::kill(id.pid, SIGTERM);
  // Its group, and every process below its leader wherever it went: the leader is the task's
  // keeper, which adopts every orphan among them, so none is lost to a double fork or a session
  // of its own. Walked only while the number still names the task's leader (ended or not): once
  // its parent has reaped it, the number may name another process.
  (void)platform::end_descendants(id.pid, grace, std::chrono::seconds(5), true, [&] {
    auto stat = read_proc_stat(id.pid);
    return stat && stat->start_ticks == id.start_ticks;
  });
  // A keeper leaves once nobody is left in its care; a shell that leads the task itself has had
  // its SIGTERM.
  if (!gone_within(std::chrono::seconds(2))) {
    (void)::kill(-id.pid, SIGKILL);
    if (same_leader()) (void)::kill(id.pid, SIGKILL);
    (void)gone_within(std::chrono::seconds(5));
  }
  return true;
}

}  // namespace tevra::background
