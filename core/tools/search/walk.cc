#include "core/tools/search/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <queue>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "core/platform/paths.h"

namespace tevra::walk {

namespace fs = std::filesystem;

// ---- ignore rules ---------------------------------------------------------------------------

struct IgnoreRules::Rule {
  enum class Kind : std::uint8_t { kLiteral, kSuffix, kRegex };
  Kind kind = Kind::kLiteral;
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path, not the last name
  std::string text;       // the literal, or the suffix after "*"
  std::unique_ptr<RE2> re;
};

namespace {

void append_literal(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80 && !std::isalnum(u) && c != '_') out += '\\';
  out += c;
}

// Translates one gitignore glob (already stripped of "!", the trailing "/" and a leading "/")
// into an anchored regular expression over bytes. False when the glob is malformed.
bool gitignore_regex(std::string_view pat, std::string& out) {
  out = "^";
  const std::size_t n = pat.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = pat[i];
    if (c == '*' && i + 1 < n && pat[i + 1] == '*' && (i == 0 || pat[i - 1] == '/') &&
        (i + 2 == n || pat[i + 2] == '/')) {
      if (i + 2 == n) {
        out += ".*";
        i += 2;
      } else {
        out += "(?:.*/)?";
        i += 3;
      }
      continue;
    }
    if (c == '*') {
      while (i < n && pat[i] == '*') ++i;
      out += "[^/]*";
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return false;
      append_literal(out, pat[i + 1]);
      i += 2;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      bool negate = false;
      if (j < n && (pat[j] == '!' || pat[j] == '^')) {
        negate = true;
        ++j;
      }
      std::string cls;
      bool first = true;
      bool closed = false;
      while (j < n) {
        char d = pat[j];
        if (d == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (d == '\\' && j + 1 < n) {
          d = pat[++j];
          cls += '\\';
          cls += d;
        } else if (d == '[' || d == ']' || d == '^' || d == '\\') {
          cls += '\\';
          cls += d;
        } else {
          cls += d;
        }
        ++j;
      }
      if (!closed) {
        append_literal(out, c);
        ++i;
        continue;
      }
      out += negate ? "[^/" : "[";
      out += cls;
      out += ']';
      i = j + 1;
      continue;
    }
    append_literal(out, c);
    ++i;
  }
  out += '$';
  return true;
}

bool has_glob_meta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

IgnoreRules::IgnoreRules() = default;
IgnoreRules::~IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;

bool IgnoreRules::empty() const { return rules_.empty(); }

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go unless escaped by a backslash.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    auto rule = std::make_unique<Rule>();
    if (line.front() == '!') {
      rule->negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule->dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) {
      rule->anchored = true;
      if (line.front() == '/') line.remove_prefix(1);
    }
    if (line.empty()) continue;
    if (!has_glob_meta(line)) {
      rule->kind = Rule::Kind::kLiteral;
      rule->text = std::string(line);
    } else if (!rule->anchored && line.size() > 1 && line.front() == '*' && !has_glob_meta(line.substr(1))) {
      rule->kind = Rule::Kind::kSuffix;
      rule->text = std::string(line.substr(1));
    } else {
      std::string re;
      if (!gitignore_regex(line, re)) continue;
      RE2::Options opts;
      opts.set_encoding(RE2::Options::EncodingLatin1);
      opts.set_log_errors(false);
      opts.set_dot_nl(true);
      rule->re = std::make_unique<RE2>(re, opts);
      if (!rule->re->ok()) continue;
      rule->kind = Rule::Kind::kRegex;
    }
    out.rules_.push_back(std::move(rule));
    if (end == text.size()) break;
  }
  return out;
}

IgnoreRules::Verdict IgnoreRules::match(std::string_view relative, bool is_dir) const {
  std::string_view base = relative;
  if (auto slash = relative.rfind('/'); slash != std::string_view::npos) base = relative.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = **it;
    if (r.dir_only && !is_dir) continue;
    const std::string_view subject = r.anchored ? relative : base;
    bool hit = false;
    switch (r.kind) {
      case Rule::Kind::kLiteral: hit = subject == r.text; break;
      case Rule::Kind::kSuffix: hit = subject.ends_with(r.text); break;
      case Rule::Kind::kRegex: hit = RE2::FullMatch(subject, *r.re); break;
    }
    if (hit) return r.negated ? Verdict::kWhitelist : Verdict::kIgnore;
  }
  return Verdict::kNone;
}

// ---- global excludes ------------------------------------------------------------------------

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> home_text() {
  if (auto h = platform::home_dir()) return h->string();
  return std::nullopt;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `core.excludesFile` from one git configuration file, when it sets it.
std::optional<std::string> excludes_file_from_config(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  std::string section;
  std::istringstream in(*text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = raw;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (auto sp = name.find_first_of(" \t"); sp != std::string_view::npos) name = name.substr(0, sp);
      section = lower_ascii(name);
      continue;
    }
    if (section != "core") continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    if (lower_ascii(key) != "excludesfile") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string v(value);
    if (v.starts_with("~/")) {
      if (auto h = home_text()) v = *h + v.substr(1);
    }
    found = v;
  }
  return found;
}

}  // namespace

std::optional<fs::path> global_excludes_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const auto home = home_text();
  std::optional<std::string> config_dir;
  if (xdg && *xdg) {
    config_dir = std::string(xdg);
  } else if (home) {
    config_dir = *home + "/.config";
  }
  std::optional<std::string> configured;
  if (config_dir) {
    if (auto v = excludes_file_from_config(*config_dir + "/git/config")) configured = v;
  }
  if (home) {
    if (auto v = excludes_file_from_config(*home + "/.gitconfig")) configured = v;
  }
  if (configured) return fs::path(*configured);
  if (config_dir) return fs::path(*config_dir + "/git/ignore");
  return std::nullopt;
}

// ---- the walk ---------------------------------------------------------------------------------

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool is_dir_at(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_at(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<IgnoreRules> load_rules(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  IgnoreRules rules = IgnoreRules::parse(*text);
  if (rules.empty()) return std::nullopt;
  return rules;
}

// One folder's ignore files. `prefix` turns a path relative to the walk root into one relative
// to this folder: folders inside the root drop their own relative path, parent folders of the
// root prepend the way down to it.
struct Level {
  bool is_parent = false;
  std::string prefix;  // inside: the folder's relative path ("" for the root); parent: path to root
  std::optional<IgnoreRules> ignore;
  std::optional<IgnoreRules> gitignore;
  std::optional<IgnoreRules> exclude;  // the repository exclude file, when this folder holds .git
  bool has_git = false;

  // Empty when `rel` is not below this folder.
  std::string relative(std::string_view rel) const {
    if (is_parent) return rel.empty() ? prefix : prefix + "/" + std::string(rel);
    if (prefix.empty()) return std::string(rel);
    return std::string(rel.substr(prefix.size() + 1));
  }
};

// The ignore levels that apply inside one folder, innermost first: the folder's own, then its
// parents' up to the walk root's outermost parent. Shared and never changed once made, so the
// threads reading folders ahead can all read it.
struct Chain {
  std::shared_ptr<const Level> level;
  std::shared_ptr<const Chain> up;
};
using ChainPtr = std::shared_ptr<const Chain>;

ChainPtr push_level(ChainPtr up, Level level) {
  return std::make_shared<const Chain>(Chain{std::make_shared<const Level>(std::move(level)), std::move(up)});
}

// Which of a folder's own ignore files are there; the walk learns it from the folder's listing,
// so folders without them cost no lookups.
struct Present {
  bool ignore = true;
  bool gitignore = true;
  bool git = true;
};

struct Child {
  std::string name;
  unsigned char type;
};

// What every thread of one walk reads: fixed before the first folder below the root is read.
struct Shared {
  std::string root_text;
  const WalkOptions& options;
  std::optional<IgnoreRules> global;
  // Set when the walk ends: folders still being read ahead are given up.
  std::atomic<bool> stop{false};

  std::string full(const std::string& rel) const {
    if (rel.empty()) return root_text;
    if (root_text == "/") return "/" + rel;
    return root_text + "/" + rel;
  }

  Level load_level(const std::string& dir, bool is_parent, std::string prefix, Present present = {}) const {
    Level lv;
    lv.is_parent = is_parent;
    lv.prefix = std::move(prefix);
    if (present.ignore) lv.ignore = load_rules(dir + "/.ignore");
    if (present.gitignore) lv.gitignore = load_rules(dir + "/.gitignore");
    const std::string git = dir + "/.git";
    lv.has_git = present.git && exists_at(git);
    if (lv.has_git) lv.exclude = load_rules(git + "/info/exclude");
    return lv;
  }

  // Whether the entry at `rel` (relative to the root) is ignored by the levels of `chain`.
  bool ignored(const Chain* chain, const std::string& rel, bool is_dir) const {
    using V = IgnoreRules::Verdict;
    for (const Chain* c = chain; c != nullptr; c = c->up.get()) {
      const Level& lv = *c->level;
      if (!lv.ignore) continue;
      V v = lv.ignore->match(lv.relative(rel), is_dir);
      if (v != V::kNone) return v == V::kIgnore;
    }
    // Git rules stop at the nearest repository: an outer project's rules do not reach into a
    // nested repository.
    const Level* repo = nullptr;
    for (const Chain* c = chain; c != nullptr; c = c->up.get()) {
      if (c->level->has_git) {
        repo = c->level.get();
        break;
      }
    }
    if (!repo && !options.git_ignore_outside_repo) return false;
    for (const Chain* c = chain; c != nullptr; c = c->up.get()) {
      const Level& lv = *c->level;
      if (lv.gitignore) {
        V v = lv.gitignore->match(lv.relative(rel), is_dir);
        if (v != V::kNone) return v == V::kIgnore;
      }
      if (lv.has_git) break;
    }
    if (repo && repo->exclude) {
      V v = repo->exclude->match(repo->relative(rel), is_dir);
      if (v != V::kNone) return v == V::kIgnore;
    }
    if (global) {
      V v = global->match(repo ? repo->relative(rel) : rel, is_dir);
      if (v != V::kNone) return v == V::kIgnore;
    }
    return false;
  }
};

// Work the walk hands to the threads reading ahead: reading a folder, or preparing a run of a
// folder's entries. Its key is its place in walk order (child indices from the root), so the
// threads do first what the walk needs first.
struct Job {
  virtual ~Job() = default;
  std::vector<std::uint32_t> key;
  // Guarded by the readers' lock.
  enum class State : std::uint8_t { kQueued, kRunning, kDone };
  // Written under the readers' lock; the walk may also poll it without the lock.
  std::atomic<State> state = State::kQueued;
  bool dropped = false;  // the walk will not take it: left undone, or its result let go
};

struct Folder;
struct Chunk;
using FolderPtr = std::shared_ptr<Folder>;
using ChunkPtr = std::shared_ptr<Chunk>;

// A folder's items as the walk yields them.
struct Listed {
  std::optional<WalkError> error;  // the folder could not be opened: its one item
  bool stopped = false;            // the walk ended while the folder was being read
  struct Item {
    WalkItem item;
    FolderPtr sub;  // a folder to walk into, unless the visitor says otherwise
  };
  std::vector<Item> items;
};

// Entries a chunk prepares at most: small enough to spread a big folder's files over the threads.
constexpr std::size_t kChunkItems = 16;

// A run of a listed folder's items, prepared (WalkOptions::prepare) together. It reads only its
// own items; the walk writes an item only once its chunk is done.
struct Chunk : Job {
  std::shared_ptr<Listed> listed;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::shared_ptr<void>> prepared;  // for items begin..end
};

// A folder to read: where it is and the ignore levels above it.
struct Folder : Job {
  std::string rel;
  std::size_t depth = 0;
  ChainPtr parent;
  bool counted = false;  // read ahead and not yet taken
  std::shared_ptr<Listed> listed;
  std::vector<ChunkPtr> chunks;  // with WalkOptions::prepare: the listed items, kChunkItems each
};

// Lists one folder: its names sorted by their bytes, typed, the ignored ones left out, and a
// Folder for each child folder to be walked into. `stop` is polled while the folder is read.
void read_folder(const Shared& shared, Folder& folder, const std::function<bool()>& stop) {
  folder.listed = std::make_shared<Listed>();
  Listed& out = *folder.listed;
  const WalkOptions& options = shared.options;
  const std::string dir = shared.full(folder.rel);
  const std::size_t depth = folder.depth;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW);
  const int fd = ::open(dir.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    out.error = WalkError{fs::path(dir), dir + ": " + os_text(err), depth};
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    out.error = WalkError{fs::path(dir), dir + ": " + os_text(err), depth};
    return;
  }
  Present present{false, false, false};
  std::vector<Child> children;
  std::size_t n = 0;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    if ((++n & 1023) == 0 && stop()) {
      ::closedir(d);
      out.stopped = true;
      return;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (name[0] == '.') {
      if (std::strcmp(name, ".ignore") == 0) present.ignore = true;
      if (std::strcmp(name, ".gitignore") == 0) present.gitignore = true;
      if (std::strcmp(name, ".git") == 0) present.git = true;
    }
    if (options.skip_hidden && name[0] == '.') continue;
    if (options.skip_git_dir && std::strcmp(name, ".git") == 0 && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      if (e->d_type == DT_DIR || is_dir_at(dir + "/.git")) continue;
    }
    children.push_back(Child{name, e->d_type});
  }
  ::closedir(d);
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });

  const ChainPtr chain = push_level(folder.parent, shared.load_level(dir, false, folder.rel, present));
  const std::size_t child_depth = depth + 1;
  const bool enter_below = !(options.max_depth && child_depth >= *options.max_depth);
  out.items.reserve(children.size());
  for (const Child& ch : children) {
    std::string child_rel = folder.rel.empty() ? ch.name : folder.rel + "/" + ch.name;
    unsigned char t = ch.type;
    if (t == DT_UNKNOWN) {
      struct stat st{};
      const std::string p = shared.full(child_rel);
      if (::lstat(p.c_str(), &st) != 0) {
        const int err = errno;
        out.items.push_back({WalkError{fs::path(p), p + ": " + os_text(err), child_depth}, nullptr});
        continue;
      }
      t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    EntryKind kind = EntryKind::kOther;
    switch (t) {
      case DT_DIR: kind = EntryKind::kDir; break;
      case DT_REG: kind = EntryKind::kFile; break;
      case DT_LNK: kind = EntryKind::kSymlink; break;
      default: kind = EntryKind::kOther; break;
    }
    if (shared.ignored(chain.get(), child_rel, kind == EntryKind::kDir)) continue;
    FolderPtr sub;
    if (kind == EntryKind::kDir && enter_below) {
      sub = std::make_shared<Folder>();
      sub->depth = child_depth;
      sub->parent = chain;
      sub->key.reserve(folder.key.size() + 1);
      sub->key = folder.key;
      sub->key.push_back(static_cast<std::uint32_t>(out.items.size()));
    }
    out.items.push_back({WalkEntry{fs::path(shared.full(child_rel)), kind, child_depth, nullptr}, sub});
    if (sub) sub->rel = std::move(child_rel);
  }
  if (!options.prepare) return;
  for (std::size_t begin = 0; begin < out.items.size(); begin += kChunkItems) {
    auto chunk = std::make_shared<Chunk>();
    chunk->key = folder.key;
    chunk->key.push_back(static_cast<std::uint32_t>(begin));
    chunk->listed = folder.listed;
    chunk->begin = begin;
    chunk->end = std::min(begin + kChunkItems, out.items.size());
    folder.chunks.push_back(std::move(chunk));
  }
}

// `thread` is 0 on the walk's own thread, 1.. on the threads reading ahead.
void run_chunk(const Shared& shared, Chunk& chunk, std::size_t thread) {
  chunk.prepared.resize(chunk.end - chunk.begin);
  for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
    if (shared.stop.load(std::memory_order_relaxed)) return;
    if (const auto* e = std::get_if<WalkEntry>(&chunk.listed->items[i].item)) {
      chunk.prepared[i - chunk.begin] = shared.options.prepare(*e, thread);
    }
  }
}

// The threads reading folders and preparing entries ahead of a walk. Jobs run earliest in walk
// order first, with at most kAhead folders read and not yet taken; the walk runs a job itself
// when no thread has begun it, so it never waits on work done out of its order. With no threads
// the walk runs every job itself.
class Readers {
 public:
  Readers(Shared& shared, std::size_t threads) : shared_(shared), want_(threads) {}

  ~Readers() {
    shared_.stop.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // The folder's listing. False when `cancelled` said so while a thread was still at it.
  bool take(const FolderPtr& f, const std::function<bool()>& cancelled, std::shared_ptr<Listed>& out) {
    std::unique_lock lock(mu_);
    if (f->state == Job::State::kQueued) {
      f->state = Job::State::kRunning;
      lock.unlock();
      read_folder(shared_, *f, [&] { return cancelled && cancelled(); });
      lock.lock();
      f->state = Job::State::kDone;
      queue_children(*f);
    }
    if (!wait_done(lock, *f, cancelled)) return false;
    if (f->counted) {
      f->counted = false;
      --ahead_;
      work_cv_.notify_one();
    }
    out = std::move(f->listed);
    return true;
  }

  // Waits for the chunk's entries to be prepared, preparing them here when no thread has begun.
  bool take(Chunk& c, const std::function<bool()>& cancelled) {
    std::unique_lock lock(mu_);
    if (c.state == Job::State::kQueued) {
      c.state = Job::State::kRunning;
      lock.unlock();
      run_chunk(shared_, c, 0);
      lock.lock();
      c.state = Job::State::kDone;
    }
    return wait_done(lock, c, cancelled);
  }

  // Gives up a folder the walk will not enter, with what was read below it.
  void drop(const FolderPtr& f) {
    std::lock_guard lock(mu_);
    drop_locked(*f);
  }

 private:
  static constexpr std::size_t kAhead = 128;

  struct Later {
    bool operator()(const std::shared_ptr<Job>& a, const std::shared_ptr<Job>& b) const { return a->key > b->key; }
  };
  using Queue = std::priority_queue<std::shared_ptr<Job>, std::vector<std::shared_ptr<Job>>, Later>;

  bool wait_done(std::unique_lock<std::mutex>& lock, const Job& job, const std::function<bool()>& cancelled) {
    if (job.state != Job::State::kDone) {
      // Most jobs take a few tens of microseconds: poll for a moment before sleeping, since
      // being woken costs more than that.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (job.state != Job::State::kDone && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      lock.lock();
    }
    awaited_ = &job;
    while (job.state != Job::State::kDone) {
      done_cv_.wait_for(lock, std::chrono::milliseconds(5));
      if (job.state != Job::State::kDone && cancelled && cancelled()) {
        awaited_ = nullptr;
        return false;
      }
    }
    awaited_ = nullptr;
    return true;
  }

  // A folder still being read is let go when its thread is done with it.
  void drop_locked(Folder& f) {
    f.dropped = true;
    if (f.state != Job::State::kDone) return;
    for (auto& c : f.chunks) c->dropped = true;
    if (f.counted) {
      f.counted = false;
      --ahead_;
      work_cv_.notify_one();
    }
    if (f.listed) {
      for (auto& item : f.listed->items) {
        if (item.sub) drop_locked(*item.sub);
      }
    }
    f.listed.reset();
    f.chunks.clear();
  }

  // Queues the work a folder just read brings: its chunks and its child folders. Under the lock.
  void queue_children(const Folder& f) {
    if (want_ == 0 || f.dropped || !f.listed) return;
    std::size_t added = 0;
    for (const auto& c : f.chunks) {
      chunks_.push(c);
      ++added;
    }
    for (const auto& item : f.listed->items) {
      if (!item.sub) continue;
      folders_.push(item.sub);
      ++added;
    }
    if (added == 0) return;
    // Threads start with the first work below the root, so a walk of one flat folder starts none.
    if (threads_.empty()) {
      threads_.reserve(want_);
      for (std::size_t i = 0; i < want_; ++i) {
        threads_.emplace_back([this, i] {
          ::pthread_setname_np(::pthread_self(), "walk-read");
          run(i + 1);
        });
      }
    }
    for (std::size_t i = 0; i < std::min(added, want_); ++i) work_cv_.notify_one();
  }

  // The next job for a thread: the earliest chunk or, while few folders wait to be taken, the
  // earliest folder if it comes first. Under the lock.
  std::shared_ptr<Job> next_job() {
    const bool folder_ok = !folders_.empty() && ahead_ < kAhead;
    if (chunks_.empty() && !folder_ok) return nullptr;
    const bool folder_first = folder_ok && (chunks_.empty() || folders_.top()->key < chunks_.top()->key);
    Queue& q = folder_first ? folders_ : chunks_;
    std::shared_ptr<Job> job = q.top();
    q.pop();
    return job;
  }

  // Runs a job on a reading thread. A failure there (memory running out) becomes the folder's
  // error item, or leaves the chunk's entries unprepared, rather than ending the process.
  void run_job(Job& job, Folder* folder, const std::function<bool()>& stop, std::size_t thread) {
    try {
      if (folder) {
        read_folder(shared_, *folder, stop);
      } else {
        run_chunk(shared_, static_cast<Chunk&>(job), thread);
      }
    } catch (const std::exception& e) {
      if (!folder) return;
      const std::string dir = shared_.full(folder->rel);
      folder->chunks.clear();
      folder->listed = std::make_shared<Listed>();
      folder->listed->error = WalkError{fs::path(dir), dir + ": " + e.what(), folder->depth};
    }
  }

  void run(std::size_t thread) {
    const std::function<bool()> stop = [this] { return shared_.stop.load(std::memory_order_relaxed); };
    std::unique_lock lock(mu_);
    while (true) {
      std::shared_ptr<Job> job;
      work_cv_.wait(lock, [&] {
        if (stopping_) return true;
        job = next_job();
        return job != nullptr;
      });
      if (stopping_) return;
      if (job->state != Job::State::kQueued || job->dropped) continue;
      job->state = Job::State::kRunning;
      lock.unlock();
      auto* folder = dynamic_cast<Folder*>(job.get());
      run_job(*job, folder, stop, thread);
      lock.lock();
      job->state = Job::State::kDone;
      if (folder) {
        if (folder->dropped) {
          folder->listed.reset();
          folder->chunks.clear();
        } else {
          folder->counted = true;
          ++ahead_;
          queue_children(*folder);
        }
      }
      // Only the walk waits, and only for one job at a time: other jobs wake nobody.
      if (job.get() == awaited_) done_cv_.notify_one();
    }
  }

  Shared& shared_;
  std::size_t want_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  const Job* awaited_ = nullptr;  // the job the walk waits for
  Queue folders_;
  Queue chunks_;
  std::size_t ahead_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::size_t default_read_ahead_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 1 : hw, 1, kMaxReadAheadThreads);
}

class Walker {
 public:
  Walker(const fs::path& root, const WalkOptions& options, const std::function<WalkControl(const WalkItem&)>& visit)
      : root_(root), options_(options), visit_(visit), shared_{root.native(), options, std::nullopt, {}} {
    std::string& text = shared_.root_text;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
  }

  WalkEnd run() {
    if (cancelled()) return WalkEnd::kCancelled;
    const std::string& root_text = shared_.root_text;
    struct stat st{};
    if (::stat(root_text.c_str(), &st) != 0) {
      const int err = errno;
      WalkControl c = emit(WalkError{root_, root_text + ": " + os_text(err), 0});
      return c == WalkControl::kStop ? end_ : WalkEnd::kFinished;
    }
    EntryKind kind = S_ISDIR(st.st_mode) ? EntryKind::kDir : S_ISREG(st.st_mode) ? EntryKind::kFile : EntryKind::kOther;
    WalkEntry root_entry{root_, kind, 0, nullptr};
    if (options_.prepare) root_entry.prepared = options_.prepare(root_entry, 0);
    WalkControl c = emit(root_entry);
    if (c == WalkControl::kStop) return end_;
    if (kind != EntryKind::kDir || c == WalkControl::kSkipChildren) return WalkEnd::kFinished;
    if (options_.max_depth && *options_.max_depth == 0) return WalkEnd::kFinished;

    shared_.global = [&]() -> std::optional<IgnoreRules> {
      auto p = global_excludes_path();
      if (!p) return std::nullopt;
      return load_rules(p->native());
    }();
    auto root = std::make_shared<Folder>();
    if (options_.parent_ignores) root->parent = load_parents();
    // Level by level, folders are read on this thread alone: a cap on items there usually ends
    // the walk early, and reading ahead would be wasted.
    const std::size_t threads =
        options_.by_level
            ? 0
            : std::min(options_.read_ahead_threads.value_or(default_read_ahead_threads()), kMaxReadAheadThreads);
    Readers readers(shared_, threads);
    const bool done = options_.by_level ? descend_by_level(readers, std::move(root)) : descend(readers, root);
    return done ? WalkEnd::kFinished : end_;
  }

 private:
  bool cancelled() const { return options_.cancelled && options_.cancelled(); }

  WalkControl emit(const WalkItem& item) {
    if (cancelled()) {
      end_ = WalkEnd::kCancelled;
      return WalkControl::kStop;
    }
    WalkControl c = visit_(item);
    ++yielded_;
    if (c == WalkControl::kStop) {
      end_ = WalkEnd::kStopped;
      return c;
    }
    if (options_.max_items && yielded_ >= *options_.max_items) {
      end_ = WalkEnd::kStopped;
      return WalkControl::kStop;
    }
    return c;
  }

  ChainPtr load_parents() {
    std::error_code ec;
    fs::path abs = fs::absolute(root_, ec);
    if (ec) return nullptr;
    abs = abs.lexically_normal();
    std::vector<fs::path> chain;
    for (fs::path p = abs.parent_path(); !p.empty(); p = p.parent_path()) {
      chain.push_back(p);
      if (p == p.root_path()) break;
    }
    // Outermost first, so deeper levels sit nearer the front of the chain like the folders
    // inside the root.
    ChainPtr out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string dir = it->native();
      if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      const fs::path to_root = abs.lexically_relative(*it);
      Level lv = shared_.load_level(dir == "/" ? std::string() : dir, true, to_root.native());
      if (lv.ignore || lv.gitignore || lv.has_git) out = push_level(std::move(out), std::move(lv));
    }
    return out;
  }

  // Yields a folder's error, or its items, each followed by what `enter` does with a child
  // folder (told whether the visitor asked to skip its children). False when the walk ends.
  bool yield_folder(Readers& readers, const FolderPtr& folder,
                    const std::function<bool(const FolderPtr&, bool skip)>& enter) {
    std::shared_ptr<Listed> listed;
    if (!readers.take(folder, options_.cancelled, listed)) {
      end_ = WalkEnd::kCancelled;
      return false;
    }
    if (listed->stopped) {
      end_ = WalkEnd::kCancelled;
      return false;
    }
    if (listed->error) return emit(*listed->error) != WalkControl::kStop;
    std::vector<ChunkPtr> chunks = std::move(folder->chunks);
    for (std::size_t i = 0; i < listed->items.size(); ++i) {
      auto& item = listed->items[i];
      if (!chunks.empty()) {
        Chunk& chunk = *chunks[i / kChunkItems];
        if (i == chunk.begin && !readers.take(chunk, options_.cancelled)) {
          end_ = WalkEnd::kCancelled;
          return false;
        }
        if (auto* e = std::get_if<WalkEntry>(&item.item)) e->prepared = std::move(chunk.prepared[i - chunk.begin]);
        if (i + 1 == chunk.end) chunks[i / kChunkItems].reset();
      }
      const WalkControl c = emit(item.item);
      if (c == WalkControl::kStop) return false;
      if (auto* e = std::get_if<WalkEntry>(&item.item)) e->prepared.reset();
      if (item.sub && !enter(item.sub, c == WalkControl::kSkipChildren)) return false;
      item.sub.reset();
    }
    return true;
  }

  // Depth first, with the folders below read ahead by `readers`.
  bool descend(Readers& readers, const FolderPtr& folder) {
    return yield_folder(readers, folder, [&](const FolderPtr& sub, bool skip) {
      if (!skip) return descend(readers, sub);
      readers.drop(sub);
      return true;
    });
  }

  // Level by level: every item of one depth before any of the next, so a cap on items keeps the
  // shallow paths. Each queued folder keeps the ignore rules of its own ancestors.
  bool descend_by_level(Readers& readers, FolderPtr root) {
    std::deque<FolderPtr> queue;
    queue.push_back(std::move(root));
    while (!queue.empty()) {
      FolderPtr f = std::move(queue.front());
      queue.pop_front();
      if (!yield_folder(readers, f, [&](const FolderPtr& sub, bool skip) {
            if (!skip) queue.push_back(sub);
            return true;
          })) {
        return false;
      }
    }
    return true;
  }

  fs::path root_;
  const WalkOptions& options_;
  const std::function<WalkControl(const WalkItem&)>& visit_;
  Shared shared_;
  std::size_t yielded_ = 0;
  WalkEnd end_ = WalkEnd::kStopped;
};

}  // namespace

WalkOptions path_completion_walk_options() {
  WalkOptions o;
  o.skip_hidden = false;
  o.git_ignore_outside_repo = false;
  o.max_depth = 12;
  o.max_items = 4000;
  o.by_level = true;
  return o;
}

WalkEnd walk(const fs::path& root, const WalkOptions& options,
             const std::function<WalkControl(const WalkItem&)>& visit) {
  Walker w(root, options, visit);
  return w.run();
}

}  // namespace tevra::walk
