#include "core/platform/busy_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>

#include "core/platform/paths.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

// At most this much of an entry or of /proc/<pid>/stat is read.
constexpr std::size_t kMaxRead = 8192;

std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[1024];
  while (out.size() < kMaxRead) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A whole-file lock of the open file itself (an OFD lock): dropped when the last descriptor of
// that opening closes, so with the process; another process can test for it without taking it.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// This process's entry.
struct Entry {
  std::mutex mu;  // after the file watch's registry lock, never before it
  fs::path folder;
  fs::path path;
  std::string work;
  int fd = -1;
  bool joined = false;
  bool busy = false;
};

Entry& entry() {
  static Entry* e = new Entry();  // never destroyed: watches may close during exit
  return *e;
}

std::string entry_name() {
  std::string identity = process_identity(::getpid()).value_or(std::to_string(::getpid()) + ":0");
  std::replace(identity.begin(), identity.end(), ':', '-');
  return identity;
}

// Holds e.mu. (Re)makes the entry's file: a look of another session that took this process for
// gone (another pid namespace) may have removed it.
bool open_entry(Entry& e) {
  if (e.fd >= 0) {
    struct stat st {};
    if (::fstat(e.fd, &st) == 0 && st.st_nlink > 0) return true;
    ::close(e.fd);
    e.fd = -1;
  }
  if (!ensure_private_dir(e.path.parent_path())) return false;
  e.fd = ::open(e.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return e.fd >= 0;
}

std::int64_t realtime_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// "<pid>-<start time>": the process identity it stands for.
std::optional<std::string> identity_of_name(const std::string& name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= name.size()) return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto middle = name.begin() + static_cast<std::ptrdiff_t>(dash);
  if (!std::all_of(name.begin(), middle, digit) || !std::all_of(middle + 1, name.end(), digit)) return std::nullopt;
  return name.substr(0, dash) + ":" + name.substr(dash + 1);
}

}  // namespace

std::optional<std::string> process_identity(pid_t pid) {
  auto stat = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything; the fields after it are plain.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  const std::string rest = stat->substr(close + 2);
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (at < rest.size() && fields.size() < 20) {
    const std::size_t space = rest.find(' ', at);
    fields.push_back(rest.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  // Field 3 is the state, field 22 the start time: 0 and 19 after the name.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return std::to_string(pid) + ":" + fields[19];
}

bool process_identity_alive(std::string_view identity) {
  const std::size_t colon = identity.find(':');
  if (colon == std::string_view::npos) return false;
  int pid = 0;
  const auto parsed = std::from_chars(identity.data(), identity.data() + colon, pid);
  if (parsed.ec != std::errc() || parsed.ptr != identity.data() + colon) return false;
  return pid > 0 && process_identity(static_cast<pid_t>(pid)) == identity;
}

void join_busy_sessions(const fs::path& folder, const fs::path& work) {
  Entry& e = entry();
  std::lock_guard lock(e.mu);
  if (e.joined) return;
  e.joined = true;
  e.folder = folder;
  e.path = folder / "running" / entry_name();
  e.work = work.string();
  (void)open_entry(e);
}

void leave_busy_sessions() {
  Entry& e = entry();
  std::lock_guard lock(e.mu);
  if (!e.joined) return;
  e.joined = false;
  e.busy = false;
  if (e.fd >= 0) {
    (void)::unlink(e.path.c_str());
    ::close(e.fd);
    e.fd = -1;
  }
}

void set_session_busy(bool busy) {
  Entry& e = entry();
  std::lock_guard lock(e.mu);
  if (!e.joined || e.busy == busy) return;
  e.busy = busy;
  if (!busy) {
    struct flock unlock = whole_file(F_UNLCK);
    if (e.fd >= 0) (void)::fcntl(e.fd, F_OFD_SETLK, &unlock);
    return;
  }
  if (!open_entry(e)) return;
  // What the entry says is written before the lock is taken: whoever sees the lock reads it whole.
  const std::string text = std::to_string(realtime_ns()) + "\n" + e.work + "\n";
  if (::ftruncate(e.fd, 0) == 0) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::pwrite(e.fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  // Not waiting: no session takes a lock of another's entry, it only looks for one.
  struct flock lock_it = whole_file(F_WRLCK);
  while (::fcntl(e.fd, F_OFD_SETLK, &lock_it) != 0 && errno == EINTR) {
  }
}

std::vector<BusySession> busy_sessions(const fs::path& folder) {
  std::vector<BusySession> out;
  const std::string own = entry_name();
  std::error_code ec;
  for (fs::directory_iterator it(folder / "running", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == own) continue;
    const std::optional<std::string> identity = identity_of_name(name);
    const std::string path = it->path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    struct flock probe = whole_file(F_RDLCK);
    const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool locked = plain && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    if (!locked) {
      // An entry whose process is gone is no session's any more.
      if (!identity || !process_identity_alive(*identity)) (void)::unlink(path.c_str());
      continue;
    }
    BusySession session;
    if (identity) (void)std::from_chars(identity->data(), identity->data() + identity->find(':'), session.pid);
    if (auto text = read_small(path)) {
      const std::size_t line = text->find('\n');
      std::int64_t since = 0;
      const auto parsed = std::from_chars(text->data(), text->data() + std::min(line, text->size()), since);
      if (line != std::string::npos && parsed.ec == std::errc() && parsed.ptr == text->data() + line) {
        session.since_ns = since;
        const std::size_t next = text->find('\n', line + 1);
        session.work = text->substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
      }
    }
    out.push_back(std::move(session));
  }
  std::sort(out.begin(), out.end(), [](const BusySession& a, const BusySession& b) { return a.since_ns < b.since_ns; });
  return out;
}

}  // namespace tevra::platform
