#include "core/platform/file_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/platform/atomic_write.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

// Files larger than this are not kept: such a file is told changed, not put back.
constexpr std::size_t kMaxKeptBytes = 8u << 20;

struct FileState {
  enum class Kind : std::uint8_t { kMissing, kFile, kLink, kOther };
  Kind kind = Kind::kMissing;
  std::string link;        // kLink: where it points, as written
  bool has_bytes = false;  // the contents (of the file, or through the link) were read
  bool too_large = false;  // larger than kMaxKeptBytes: only its size and time are compared
  std::string bytes;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  mode_t mode = 0600;
  bool operator==(const FileState&) const = default;
};

std::optional<std::string> read_small(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxKeptBytes) break;
  }
  ::close(fd);
  return out;
}

FileState state_of(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  if (S_ISLNK(st.st_mode)) {
    s.kind = FileState::Kind::kLink;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n > 0) target.resize(static_cast<std::size_t>(n));
    s.link = n > 0 ? target : std::string();
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  } else if (S_ISREG(st.st_mode)) {
    s.kind = FileState::Kind::kFile;
  } else {
    s.kind = FileState::Kind::kOther;
    return s;
  }
  s.mode = st.st_mode & 07777;
  s.size = static_cast<std::uint64_t>(st.st_size);
  if (s.size > kMaxKeptBytes) {
    s.too_large = true;
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return s;
  }
  if (auto bytes = read_small(path, s.size)) {
    s.bytes = std::move(*bytes);
    s.has_bytes = true;
  }
  return s;
}

// What a change of the file is, once the mode is left aside: a chmod changes no rule.
bool same_content(const FileState& a, const FileState& b) {
  FileState x = a;
  FileState y = b;
  x.mode = y.mode = 0;
  return x == y;
}

// A name beside `path` that nothing uses: "<name>.rejected-<UTC time>[-n]".
fs::path aside_name(const fs::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path.filename().string() + ".rejected-" + stamp;
  for (int n = 0; n < 1000; ++n) {
    fs::path candidate = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return path.parent_path() / (base + "-" + std::to_string(::getpid()));
}

// Our own restoring writes are no writes of ours to take as good.
thread_local bool t_restoring = false;

std::expected<void, std::string> write_new(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

PutBack put_back(const std::string& path, const FileState& good, const FileState& now) {
  PutBack out;
  out.path = path;
  if (good.kind == FileState::Kind::kOther || good.too_large ||
      (good.kind == FileState::Kind::kFile && !good.has_bytes)) {
    out.error = "its earlier contents were not kept";
    return out;
  }
  // What is there now goes aside: moved when it is no plain file we can copy, copied otherwise
  // (so the name never stands empty while a file is expected there).
  if (now.kind != FileState::Kind::kMissing) {
    const fs::path kept = aside_name(path);
    if (now.kind == FileState::Kind::kFile && good.kind == FileState::Kind::kFile && now.has_bytes) {
      if (auto w = write_new(kept, now.bytes); !w) {
        out.error = "cannot keep the changed version: " + w.error();
        return out;
      }
    } else if (::rename(path.c_str(), kept.c_str()) != 0) {
      out.error = std::string("cannot move the changed version aside: ") + std::strerror(errno);
      return out;
    }
    out.kept = kept;
  }
  const fs::path p(path);
  switch (good.kind) {
    case FileState::Kind::kMissing: {
      // Nothing was there: the changed version is aside (a copy of a file is removed).
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
        out.error = std::string("cannot remove it: ") + std::strerror(errno);
      }
      break;
    }
    case FileState::Kind::kFile: {
      if (auto made = ensure_private_dir(p.parent_path()); !made) {
        out.error = made.error().to_string();
        break;
      }
      // A link or folder put there was moved aside above; a plain file is written over.
      AtomicWriteOptions options;
      options.new_file_mode = good.mode;
      if (auto w = atomic_write(p, good.bytes, options); !w) {
        out.error = w.error().to_string();
        break;
      }
      ::chmod(path.c_str(), good.mode);
      break;
    }
    case FileState::Kind::kLink: {
      if (auto made = ensure_private_dir(p.parent_path()); !made) {
        out.error = made.error().to_string();
        break;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        const fs::path temp = aside_name(p.parent_path() / ("." + p.filename().string() + ".link"));
        if (::symlink(good.link.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
          out.error = std::string("cannot make the link again: ") + std::strerror(errno);
          ::unlink(temp.c_str());
          break;
        }
      }
      // The link is back; what it leads to is written back when that changed.
      if (good.has_bytes && !same_content(state_of(path), good)) {
        if (auto w = atomic_write(p, good.bytes); !w) out.error = w.error().to_string();
      }
      break;
    }
    case FileState::Kind::kOther: break;
  }
  return out;
}

struct Watch {
  std::vector<std::string> files;
  std::set<std::string> cleared;
};

struct Registry {
  std::mutex mu;
  std::atomic<bool> any{false};  // some watch is open: read without the lock by note_own_write
  std::map<std::string, FileState> good;
  std::map<std::uint64_t, Watch> open;
  std::uint64_t next_id = 1;
  std::vector<PutBack> unreported;
  std::vector<PutBack> unannounced;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: watches may close during exit
  return *r;
}

// Holds r.mu.
std::vector<PutBack> check_locked(Registry& r) {
  std::set<std::string> cleared;
  for (const auto& [id, w] : r.open) cleared.insert(w.cleared.begin(), w.cleared.end());
  std::vector<PutBack> out;
  for (auto& [path, good] : r.good) {
    FileState now = state_of(path);
    if (same_content(now, good)) continue;
    if (cleared.contains(path)) {
      good = std::move(now);
      continue;
    }
    t_restoring = true;
    PutBack back = put_back(path, good, now);
    t_restoring = false;
    // One that could not be put back is told once, not again at every check.
    if (!back.error.empty()) good = state_of(path);
    out.push_back(back);
    r.unannounced.push_back(back);
    r.unreported.push_back(std::move(back));
  }
  return out;
}

std::string key_of(const fs::path& path) { return normalize_lexically(path.string()); }

}  // namespace

FileWatch::~FileWatch() {
  if (closed_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.open.erase(id_);
  r.any = !r.open.empty();
  if (r.open.empty()) r.good.clear();
}

std::vector<PutBack> FileWatch::close() {
  if (closed_) return {};
  closed_ = true;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<PutBack> out = check_locked(r);
  auto it = r.open.find(id_);
  if (it != r.open.end()) {
    // A cleared change stays good for the other watches too.
    for (const std::string& f : it->second.cleared) {
      if (auto g = r.good.find(f); g != r.good.end()) g->second = state_of(f);
    }
    r.open.erase(it);
  }
  std::set<std::string> still;
  for (const auto& [id, w] : r.open) still.insert(w.files.begin(), w.files.end());
  for (auto g = r.good.begin(); g != r.good.end();) {
    g = still.contains(g->first) ? std::next(g) : r.good.erase(g);
  }
  r.any = !r.open.empty();
  return out;
}

std::shared_ptr<FileWatch> watch_files(std::span<const fs::path> files, std::span<const fs::path> cleared) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.open.empty()) (void)check_locked(r);
  Watch w;
  for (const fs::path& f : files) {
    std::string key = key_of(f);
    if (!r.good.contains(key)) r.good.emplace(key, state_of(key));
    w.files.push_back(std::move(key));
  }
  for (const fs::path& f : cleared) w.cleared.insert(key_of(f));
  const std::uint64_t id = r.next_id++;
  r.open.emplace(id, std::move(w));
  r.any = true;
  return std::make_shared<FileWatch>(id);
}

bool watching_files() { return registry().any.load(); }

std::vector<PutBack> check_watched_files() {
  Registry& r = registry();
  if (!r.any) return {};
  std::lock_guard lock(r.mu);
  if (r.open.empty()) return {};
  return check_locked(r);
}

void note_own_write(const fs::path& path) {
  if (t_restoring) return;
  Registry& r = registry();
  if (!r.any) return;
  const std::string written = key_of(path);
  std::lock_guard lock(r.mu);
  for (auto& [file, good] : r.good) {
    if (file == written || resolve_links_allow_missing(file).string() == written) good = state_of(file);
  }
}

std::string put_back_text(const PutBack& p) {
  std::string text = "`" + p.path.string() + "`";
  if (!p.error.empty()) return text + " changed and could not be put back (" + p.error + ")";
  text += " was put back as it was";
  if (p.kept) text += "; the changed version is at `" + p.kept->string() + "`";
  return text;
}

std::string put_back_warning(const PutBack& p) {
  return "A command the model ran changed a file that holds your rules or secrets: " + put_back_text(p) +
         ". Only you change those files.";
}

std::vector<PutBack> take_unreported_put_backs() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return std::exchange(r.unreported, {});
}

std::vector<PutBack> take_unannounced_put_backs() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return std::exchange(r.unannounced, {});
}

}  // namespace tevra::platform
