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

#include "core/base/sha256.h"
#include "core/platform/atomic_write.h"
#include "core/platform/busy_sessions.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::platform {
namespace {

namespace fs = std::filesystem;

// Files larger than this are not kept: such a file is told changed, not put back.
constexpr std::size_t kMaxKeptBytes = 8u << 20;

// A file's contents are taken as read before when its inode shows no change since that reading
// and its change time is older than the reading by more than the grain of file times (a write
// within the grain of the reading could leave the times as they were).
constexpr std::int64_t kTimeGrainNs = 3'000'000'000;

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

struct FileState {
  enum class Kind : std::uint8_t { kMissing, kFile, kLink, kOther, kFolder };
  Kind kind = Kind::kMissing;
  std::string link;        // kLink: where it points, as written
  bool read = false;       // the contents (of the file, or through the link) were read: `digest`
  std::string digest;      // SHA-256 of the contents
  bool has_bytes = false;  // the contents are kept, so they can be written back
  std::string bytes;
  // The inode the contents were read from, and when they were read.
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t read_at_ns = 0;
  mode_t mode = 0600;
};

bool same_inode(const FileState& a, const FileState& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// Reads the open file whole: into its digest when `hash`, keeping the bytes when `keep` (up to
// kMaxKeptBytes).
bool read_contents(int fd, bool keep, bool hash_it, FileState& s) {
  base::Sha256 hash;
  std::string kept;
  bool keeping = keep;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (hash_it) hash.update(std::string_view(buf, static_cast<std::size_t>(n)));
    if (keeping) {
      kept.append(buf, static_cast<std::size_t>(n));
      if (kept.size() > kMaxKeptBytes) {
        keeping = false;
        kept.clear();
        kept.shrink_to_fit();
      }
    }
  }
  if (hash_it) {
    s.read = true;
    s.digest = hash.finish_hex();
  }
  s.has_bytes = keeping;
  if (keeping) s.bytes = std::move(kept);
  return true;
}

// `keep_bytes` false: a file's contents are read for their digest only (a check, or a tree past
// its budget of kept bytes). `before`: what was seen at this path earlier, whose digest (and
// bytes) stand while the inode shows no change.
FileState state_of(const std::string& path, bool keep_bytes = true, const FileState* before = nullptr) {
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
  } else if (S_ISDIR(st.st_mode)) {
    // A folder of a watched tree: what it holds is watched entry by entry.
    s.kind = FileState::Kind::kFolder;
    s.mode = st.st_mode & 07777;
    return s;
  } else {
    s.kind = FileState::Kind::kOther;
    return s;
  }
  s.mode = st.st_mode & 07777;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
  const bool want_bytes = keep_bytes && s.size <= kMaxKeptBytes;
  const bool unchanged = before != nullptr && before->read && before->kind == s.kind && before->link == s.link &&
                         same_inode(*before, s) && s.ctime_ns < before->read_at_ns - kTimeGrainNs;
  if (unchanged && (before->has_bytes || !want_bytes)) {
    s.read = true;
    s.digest = before->digest;
    s.read_at_ns = before->read_at_ns;
    if (want_bytes) {
      s.has_bytes = true;
      s.bytes = before->bytes;
    }
    return s;
  }
  // Not blocking: what was swapped for a FIFO since the look above is no file to read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return s;
  struct stat opened {};
  s.read_at_ns = now_ns();
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == st.st_ino &&
      opened.st_dev == st.st_dev) {
    // An unchanged inode's digest stands: only its bytes are read, to be kept.
    (void)read_contents(fd, want_bytes, !unchanged, s);
    if (unchanged) {
      s.read = true;
      s.digest = before->digest;
      s.read_at_ns = before->read_at_ns;
    }
  }
  ::close(fd);
  return s;
}

// What a change of the file is, once the mode is left aside: a chmod changes no rule. Contents
// count by their digest; contents that could not be read, by the inode they lie in.
bool same_content(const FileState& a, const FileState& b) {
  if (a.kind != b.kind || a.link != b.link) return false;
  if (a.read && b.read) return a.digest == b.digest;
  if (a.read != b.read) return false;
  return same_inode(a, b);
}

}  // namespace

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

namespace {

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

// Moves or copies what stands at `path` (`now`) to `kept`; an error text when it cannot.
std::string keep_aside(const std::string& path, const FileState& now, const fs::path& kept, bool copy_file) {
  if (copy_file && now.kind == FileState::Kind::kFile && now.has_bytes) {
    if (auto w = write_new(kept, now.bytes); !w) return "cannot keep the changed version: " + w.error();
    return {};
  }
  if (::rename(path.c_str(), kept.c_str()) == 0) return {};
  const int why = errno;
  if (why == EXDEV) {
    // Another file system: a copy of what can be copied, then the original goes.
    std::error_code ec;
    fs::copy(path, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) fs::remove_all(path, ec);
    if (!ec) return {};
    return "cannot move the changed version aside: " + ec.message();
  }
  return std::string("cannot move the changed version aside: ") + std::strerror(why);
}

// Puts `good` back at `path`; the changed version goes to `kept_at` (beside the file when none).
PutBack put_back(const std::string& path, const FileState& good, const FileState& now,
                 const std::optional<fs::path>& kept_at = std::nullopt) {
  PutBack out;
  out.path = path;
  if (good.kind == FileState::Kind::kFolder) {
    // A folder of a watched tree: made again (its entries are put back one by one).
    if (now.kind != FileState::Kind::kMissing) {
      const fs::path kept = kept_at ? *kept_at : aside_name(path);
      if (std::string error = keep_aside(path, now, kept, false); !error.empty()) {
        out.error = std::move(error);
        return out;
      }
      out.kept = kept;
    }
    if (::mkdir(path.c_str(), good.mode) != 0 && errno != EEXIST) {
      out.error = std::string("cannot make the folder again: ") + std::strerror(errno);
    }
    return out;
  }
  if (good.kind == FileState::Kind::kOther || (good.kind == FileState::Kind::kFile && !good.has_bytes)) {
    out.error = "its earlier contents were not kept";
    return out;
  }
  // What is there now goes aside: moved when it is no plain file we can copy, copied otherwise
  // (so the name never stands empty while a file is expected there).
  if (now.kind != FileState::Kind::kMissing) {
    const fs::path kept = kept_at ? *kept_at : aside_name(path);
    if (std::string error = keep_aside(path, now, kept, good.kind == FileState::Kind::kFile); !error.empty()) {
      out.error = std::move(error);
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
      if (good.has_bytes && !same_content(state_of(path, false), good)) {
        if (auto w = atomic_write(p, good.bytes); !w) out.error = w.error().to_string();
      }
      break;
    }
    case FileState::Kind::kOther:
    case FileState::Kind::kFolder: break;
  }
  return out;
}

struct Watch {
  std::vector<std::string> files;
  std::set<std::string> cleared;
};

// A watched folder, entry by entry (a plugin's folder), however many entries it holds: what a
// command adds is moved aside, what it changes or removes is put back (a file past the budget
// of kept bytes is told changed, not put back). The changed versions go to a folder of their own
// in the user's settings folder, never into the tree, where a loader would take them.
struct Tree {
  std::map<std::string, FileState> entries;  // by full path, the folder itself among them
};

constexpr std::size_t kMaxTreeBytes = 32u << 20;

// What was seen at each path of a watched tree, kept for the process: a new look reads only the
// files whose inode shows a change (a look at a large tree is a walk of its inodes). Digests
// only; the kept bytes live in the watches' own states.
std::map<std::string, FileState>& seen_files() {
  static auto* seen = new std::map<std::string, FileState>();  // never destroyed: checks run during exit
  return *seen;
}

// What `path` holds now, with what was seen there before (the watch's own state or the process's
// look) standing for what the inode shows unchanged.
FileState look_at(const std::string& path, bool keep_bytes, const FileState* before) {
  auto& seen = seen_files();
  auto it = seen.find(path);
  const FileState* earlier = before;
  if ((earlier == nullptr || (keep_bytes && !earlier->has_bytes)) && it != seen.end()) earlier = &it->second;
  FileState s = state_of(path, keep_bytes, earlier);
  if (s.kind == FileState::Kind::kFile || s.kind == FileState::Kind::kLink) {
    FileState digest_only = s;
    digest_only.bytes.clear();
    digest_only.has_bytes = false;
    seen.insert_or_assign(path, std::move(digest_only));
  } else if (it != seen.end()) {
    seen.erase(it);
  }
  return s;
}

void snapshot_into(const std::string& folder, Tree& tree, std::size_t& bytes, const Tree* before) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const FileState* earlier = nullptr;
    if (before != nullptr) {
      if (auto it = before->entries.find(path); it != before->entries.end()) earlier = &it->second;
    }
    FileState s = look_at(path, bytes < kMaxTreeBytes, earlier);
    bytes += s.bytes.size();
    const bool descend = s.kind == FileState::Kind::kFolder;
    tree.entries.emplace(path, std::move(s));
    if (descend) snapshot_into(path, tree, bytes, before);
  }
}

// `before`: the tree's earlier state, whose entries stand where their inodes show no change.
Tree snapshot_tree(const std::string& root, const Tree* before = nullptr) {
  Tree tree;
  FileState top = state_of(root);
  const bool descend = top.kind == FileState::Kind::kFolder;
  tree.entries.emplace(root, std::move(top));
  std::size_t bytes = 0;
  if (descend) snapshot_into(root, tree, bytes, before);
  return tree;
}

bool same_tree(const Tree& a, const Tree& b) {
  if (a.entries.size() != b.entries.size()) return false;
  return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), [](const auto& x, const auto& y) {
    return x.first == y.first && same_content(x.second, y.second);
  });
}

bool below_or_at(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Where the changed versions of one tree's check go: a new folder in the user's settings folder.
fs::path tree_aside_root(const std::string& root) {
  const std::optional<fs::path> settings = user_settings_dir();
  const fs::path base = settings ? *settings / "rejected" : fs::path(root).parent_path();
  (void)ensure_private_dir(base);
  return aside_name(base / fs::path(root).filename());
}

// Holds the registry's lock. Puts `good` back at `root`, the changed versions aside.
void check_tree(const std::string& root, Tree& good, std::vector<PutBack>& out) {
  // Only digests are needed to compare: no bytes are kept of what is there now.
  Tree now;
  {
    FileState top = state_of(root, false);
    const bool descend = top.kind == FileState::Kind::kFolder;
    now.entries.emplace(root, std::move(top));
    std::size_t bytes = kMaxTreeBytes;
    if (descend) snapshot_into(root, now, bytes, &good);
  }
  if (same_tree(now, good)) return;
  std::optional<fs::path> aside;
  auto kept_at = [&](const std::string& path) {
    if (!aside) aside = tree_aside_root(root);
    const fs::path kept = path == root ? *aside : *aside / path.substr(root.size() + 1);
    (void)ensure_private_dir(kept.parent_path());
    return kept;
  };
  // What is new goes aside first, the outermost of it as a whole.
  std::vector<std::string> fresh;
  for (const auto& [path, state] : now.entries) {
    if (good.entries.contains(path)) continue;
    if (std::any_of(fresh.begin(), fresh.end(), [&](const std::string& f) { return below_or_at(path, f); })) {
      continue;
    }
    fresh.push_back(path);
    PutBack back;
    back.path = path;
    const fs::path kept = kept_at(path);
    back.error = keep_aside(path, state, kept, false);
    if (back.error.empty()) back.kept = kept;
    out.push_back(std::move(back));
  }
  // Then what changed or went, each folder before what it holds.
  for (auto& [path, state] : good.entries) {
    auto seen = now.entries.find(path);
    FileState current = seen != now.entries.end() ? seen->second : FileState{};
    if (same_content(current, state)) continue;
    // Looked at again: what the walk saw may have changed in between (a folder put back).
    current = state_of(path, false, &state);
    if (same_content(current, state)) continue;
    PutBack back = put_back(
        path, state, current,
        current.kind == FileState::Kind::kMissing ? std::optional<fs::path>() : std::optional<fs::path>(kept_at(path)));
    if (!back.error.empty()) state = state_of(path);
    out.push_back(std::move(back));
  }
}

struct Registry {
  std::mutex mu;                 // before busy_sessions' entry lock (set_session_busy), never after it
  std::atomic<bool> any{false};  // some watch is open: read without the lock by note_own_write
  std::map<std::string, FileState> good;
  std::map<std::string, Tree> trees;  // the watched folders
  std::map<std::uint64_t, Watch> open;
  std::uint64_t next_id = 1;
  std::vector<PutBack> unreported;
  std::vector<PutBack> unannounced;
  std::set<std::string> unrestored;  // changed and not put back, in this process's life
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
  for (auto& [root, tree] : r.trees) {
    // A tree the user cleared a place in (or the whole of) is taken as it is now.
    const bool tree_cleared = std::any_of(cleared.begin(), cleared.end(), [&](const std::string& c) {
      return below_or_at(c, root) || below_or_at(root, c);
    });
    if (tree_cleared) {
      tree = snapshot_tree(root);
      continue;
    }
    t_restoring = true;
    std::vector<PutBack> backs;
    check_tree(root, tree, backs);
    t_restoring = false;
    for (PutBack& back : backs) {
      if (!back.error.empty()) r.unrestored.insert(back.path.string());
      out.push_back(back);
      r.unannounced.push_back(back);
      r.unreported.push_back(std::move(back));
    }
  }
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
    if (!back.error.empty()) {
      good = state_of(path);
      r.unrestored.insert(path);
    }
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
  if (r.open.empty()) {
    r.good.clear();
    r.trees.clear();
    set_session_busy(false);
  }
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
      for (auto& [root, tree] : r.trees) {
        if (below_or_at(f, root) || below_or_at(root, f)) tree = snapshot_tree(root);
      }
    }
    r.open.erase(it);
  }
  std::set<std::string> still;
  for (const auto& [id, w] : r.open) still.insert(w.files.begin(), w.files.end());
  for (auto g = r.good.begin(); g != r.good.end();) {
    g = still.contains(g->first) ? std::next(g) : r.good.erase(g);
  }
  for (auto t = r.trees.begin(); t != r.trees.end();) {
    t = still.contains(t->first) ? std::next(t) : r.trees.erase(t);
  }
  r.any = !r.open.empty();
  // Once what changed is put back, other sessions' starts no longer wait on this one's look.
  if (r.open.empty()) set_session_busy(false);
  return out;
}

std::shared_ptr<FileWatch> watch_files(std::span<const fs::path> files, std::span<const fs::path> cleared) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.open.empty()) (void)check_locked(r);
  // Other sessions' starts see that a command of this one runs: what it may change they do not
  // take unseen. Said before the files are taken, so no change of the command comes before it.
  set_session_busy(true);
  Watch w;
  for (const fs::path& f : files) {
    std::string key = key_of(f);
    // A folder (not a link to one) is watched as a tree.
    struct stat st {};
    const bool folder = r.trees.contains(key) || (::lstat(key.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (folder && !r.trees.contains(key)) r.trees.emplace(key, snapshot_tree(key));
    if (!folder && !r.good.contains(key)) r.good.emplace(key, state_of(key));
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

namespace {
std::atomic<void (*)(const fs::path&)> g_own_write_observer{nullptr};
thread_local bool t_observing = false;

}  // namespace

void set_own_write_observer(void (*observer)(const fs::path& path)) { g_own_write_observer = observer; }

void note_own_write(const fs::path& path) {
  if (t_restoring) return;
  // The observer's own writes (its record) are not told again.
  if (auto* observer = g_own_write_observer.load(); observer != nullptr && !t_observing) {
    t_observing = true;
    observer(path);
    t_observing = false;
  }
  Registry& r = registry();
  if (!r.any) return;
  const std::string written = key_of(path);
  std::lock_guard lock(r.mu);
  for (auto& [file, good] : r.good) {
    if (file == written || resolve_links_allow_missing(file).string() == written) good = state_of(file);
  }
  for (auto& [root, tree] : r.trees) {
    if (!below_or_at(written, root)) continue;
    // The folders on the way, made for the write, are ours too.
    for (std::string at = written; below_or_at(at, root); at = fs::path(at).parent_path().string()) {
      tree.entries.insert_or_assign(at, state_of(at));
      if (at == root) break;
    }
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

std::vector<fs::path> unrestored_files() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return {r.unrestored.begin(), r.unrestored.end()};
}

std::vector<PutBack> take_unannounced_put_backs() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return std::exchange(r.unannounced, {});
}

}  // namespace tevra::platform
