// The walk's core: the ignore levels of a folder and its parents, a folder's listing, its
// children typed and filtered, and the counting of what the visit was given.
#include "core/tools/search/walk_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace tevra::tools::search::walk {

namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool is_dir_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<IgnoreRules> load_rules(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  IgnoreRules rules = IgnoreRules::parse(*text);
  if (rules.empty()) return std::nullopt;
  return rules;
}

}  // namespace

Chain push_level(Chain up, Level level) {
  return std::make_shared<const LevelLink>(LevelLink{std::move(up), std::move(level)});
}

WalkCore::Below WalkCore::root_item(std::optional<WalkItem>& item) const {
  struct stat st {};
  if (::stat(root_text_.c_str(), &st) != 0) {
    const int err = errno;
    item = WalkError{root_, root_text_ + ": " + os_text(err), 0};
    return Below::kNone;
  }
  EntryKind kind = S_ISDIR(st.st_mode) ? EntryKind::kDir : S_ISREG(st.st_mode) ? EntryKind::kFile : EntryKind::kOther;
  item = WalkEntry{root_, kind, 0};
  if (kind != EntryKind::kDir || (options_.max_depth && *options_.max_depth == 0)) return Below::kNone;
  return Below::kWalk;
}

// Loads the global excludes and the ignore files of the root's parent folders.
void WalkCore::prepare() {
  global_ = [&]() -> std::optional<IgnoreRules> {
    auto p = global_excludes_path();
    if (!p) return std::nullopt;
    return load_rules(p->native());
  }();
  if (options_.parent_ignores) load_parents();
}

// Counts an item the visit has seen and what it answered; kStop also when the item cap is reached.
WalkControl WalkCore::counted(WalkControl c) {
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

// Whether the walk is cancelled before the next item; it then ends so.
bool WalkCore::cancelled_before_item() {
  if (!cancelled()) return false;
  end_ = WalkEnd::kCancelled;
  return true;
}

Level WalkCore::load_level(const std::string& dir, bool is_parent, std::string prefix, Present present) const {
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

void WalkCore::load_parents() {
  std::error_code ec;
  fs::path abs = fs::absolute(root_, ec);
  if (ec) return;
  abs = abs.lexically_normal();
  std::vector<fs::path> chain;
  for (fs::path p = abs.parent_path(); !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  // Outermost first, so deeper levels sit nearer the head like the folders inside the root.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string dir = it->native();
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const fs::path to_root = abs.lexically_relative(*it);
    Level lv = load_level(dir == "/" ? std::string() : dir, true, to_root.native());
    if (lv.ignore || lv.gitignore || lv.has_git) parents_ = push_level(parents_, std::move(lv));
  }
}

// Whether the entry at `rel` (relative to the root) is ignored by the levels of `chain`.
bool WalkCore::ignored(const LevelLink* chain, const std::string& rel, bool is_dir) const {
  using V = IgnoreRules::Verdict;
  for (const LevelLink* l = chain; l != nullptr; l = l->up.get()) {
    const Level& lv = l->level;
    if (!lv.ignore) continue;
    V v = lv.ignore->match(lv.relative(rel), is_dir);
    if (v != V::kNone) return v == V::kIgnore;
  }
  // Git rules stop at the nearest repository: an outer project's rules do not reach into a
  // nested repository.
  const Level* repo = nullptr;
  for (const LevelLink* l = chain; l != nullptr; l = l->up.get()) {
    if (l->level.has_git) {
      repo = &l->level;
      break;
    }
  }
  if (!repo && !options_.git_ignore_outside_repo) return false;
  for (const LevelLink* l = chain; l != nullptr; l = l->up.get()) {
    const Level& lv = l->level;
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
  if (global_) {
    V v = global_->match(repo ? repo->relative(rel) : rel, is_dir);
    if (v != V::kNone) return v == V::kIgnore;
  }
  return false;
}

std::string WalkCore::full(const std::string& rel) const {
  if (rel.empty()) return root_text_;
  if (root_text_ == "/") return "/" + rel;
  return root_text_ + "/" + rel;
}

// Reads the names of the folder `dir` (at `depth`), sorted, and which ignore files it holds:
// 0, the OS error that kept it unread, or -1 when the walk was cancelled meanwhile.
int WalkCore::read_folder(const std::string& dir, std::size_t depth, std::vector<Child>& children,
                          Present& present) const {
  present = Present{false, false, false};
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW);
  int fd = ::open(dir.c_str(), flags);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  std::size_t n = 0;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    if ((++n & 1023) == 0 && cancelled()) {
      ::closedir(d);
      return -1;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (name[0] == '.') {
      if (std::strcmp(name, ".ignore") == 0) present.ignore = true;
      if (std::strcmp(name, ".gitignore") == 0) present.gitignore = true;
      if (std::strcmp(name, ".git") == 0) present.git = true;
    }
    if (options_.skip_hidden && name[0] == '.') continue;
    if (options_.skip_git_dir && std::strcmp(name, ".git") == 0 && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      if (e->d_type == DT_DIR || is_dir_at(dir + "/.git")) continue;
    }
    children.push_back(Child{name, e->d_type});
  }
  ::closedir(d);
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return 0;
}

// The child `ch` of the folder at `rel` typed, nullopt when the ignore rules leave it out.
// `child_rel` receives its path relative to the root.
std::optional<WalkCore::Typed> WalkCore::type_child(const std::string& rel, const Child& ch, const LevelLink* chain,
                                                    std::string& child_rel) const {
  child_rel = rel.empty() ? ch.name : rel + "/" + ch.name;
  unsigned char t = ch.type;
  if (t == DT_UNKNOWN) {
    struct stat st {};
    const std::string p = full(child_rel);
    if (::lstat(p.c_str(), &st) != 0) return Typed{EntryKind::kOther, errno};
    t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
  }
  EntryKind kind = EntryKind::kOther;
  switch (t) {
    case DT_DIR: kind = EntryKind::kDir; break;
    case DT_REG: kind = EntryKind::kFile; break;
    case DT_LNK: kind = EntryKind::kSymlink; break;
    default: kind = EntryKind::kOther; break;
  }
  if (ignored(chain, child_rel, kind == EntryKind::kDir)) return std::nullopt;
  return Typed{kind, 0};
}

WalkError WalkCore::error_at(const std::string& rel, int err, std::size_t depth) const {
  const std::string p = full(rel);
  return WalkError{fs::path(p), p + ": " + os_text(err), depth};
}

// Whether the folder entry at `depth` is walked into, given the visit's answer.
bool WalkCore::enters(std::size_t depth, WalkControl c) const {
  return c != WalkControl::kSkipChildren && !(options_.max_depth && depth >= *options_.max_depth);
}

}  // namespace tevra::tools::search::walk
