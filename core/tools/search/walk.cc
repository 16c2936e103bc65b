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
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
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

// A folder's level with those of the folders around it, the innermost first. Folders walked at
// the same time share their outer levels.
struct LevelLink {
  std::shared_ptr<const LevelLink> up;
  Level level;
};
using Chain = std::shared_ptr<const LevelLink>;

Chain push_level(Chain up, Level level) {
  return std::make_shared<const LevelLink>(LevelLink{std::move(up), std::move(level)});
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

// What the one-thread and the parallel walk share: the root, the options, the ignore rules, the
// reading of a folder and the counting of yielded items.
class WalkCore {
 public:
  WalkCore(const fs::path& root, const WalkOptions& options)
      : root_(root), root_text_(root.native()), options_(options) {
    while (root_text_.size() > 1 && root_text_.back() == '/') root_text_.pop_back();
  }

 protected:
  bool cancelled() const { return options_.cancelled && options_.cancelled(); }

  // The root's own entry, or its error. kNone when nothing below it is to be walked.
  enum class Below : std::uint8_t { kNone, kWalk };
  Below root_item(std::optional<WalkItem>& item) const {
    struct stat st{};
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
  void prepare() {
    global_ = [&]() -> std::optional<IgnoreRules> {
      auto p = global_excludes_path();
      if (!p) return std::nullopt;
      return load_rules(p->native());
    }();
    if (options_.parent_ignores) load_parents();
  }

  // Counts an item the visit has seen and what it answered; kStop also when the item cap is reached.
  WalkControl counted(WalkControl c) {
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
  bool cancelled_before_item() {
    if (!cancelled()) return false;
    end_ = WalkEnd::kCancelled;
    return true;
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

  void load_parents() {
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
  bool ignored(const LevelLink* chain, const std::string& rel, bool is_dir) const {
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

  std::string full(const std::string& rel) const {
    if (rel.empty()) return root_text_;
    if (root_text_ == "/") return "/" + rel;
    return root_text_ + "/" + rel;
  }

  // Reads the names of the folder `dir` (at `depth`), sorted, and which ignore files it holds:
  // 0, the OS error that kept it unread, or -1 when the walk was cancelled meanwhile.
  int read_folder(const std::string& dir, std::size_t depth, std::vector<Child>& children, Present& present) const {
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

  // What a child of a folder is: its kind, or the OS error that kept it from being typed.
  struct Typed {
    EntryKind kind = EntryKind::kOther;
    int error = 0;
  };

  // The child `ch` of the folder at `rel` typed, nullopt when the ignore rules leave it out.
  // `child_rel` receives its path relative to the root.
  std::optional<Typed> type_child(const std::string& rel, const Child& ch, const LevelLink* chain,
                                  std::string& child_rel) const {
    child_rel = rel.empty() ? ch.name : rel + "/" + ch.name;
    unsigned char t = ch.type;
    if (t == DT_UNKNOWN) {
      struct stat st{};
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

  WalkError error_at(const std::string& rel, int err, std::size_t depth) const {
    const std::string p = full(rel);
    return WalkError{fs::path(p), p + ": " + os_text(err), depth};
  }

  // Whether the folder entry at `depth` is walked into, given the visit's answer.
  bool enters(std::size_t depth, WalkControl c) const {
    return c != WalkControl::kSkipChildren && !(options_.max_depth && depth >= *options_.max_depth);
  }

  fs::path root_;
  std::string root_text_;
  const WalkOptions& options_;
  std::optional<IgnoreRules> global_;
  Chain parents_;
  std::size_t yielded_ = 0;
  WalkEnd end_ = WalkEnd::kStopped;
};

class Walker : WalkCore {
 public:
  Walker(const fs::path& root, const WalkOptions& options, const std::function<WalkControl(const WalkItem&)>& visit)
      : WalkCore(root, options), visit_(visit) {}

  WalkEnd run() {
    if (cancelled()) return WalkEnd::kCancelled;
    std::optional<WalkItem> item;
    const Below below = root_item(item);
    const WalkControl c = emit(*item);
    if (c == WalkControl::kStop) return end_;
    if (below == Below::kNone || c == WalkControl::kSkipChildren) return WalkEnd::kFinished;
    prepare();
    if (!(options_.by_level ? descend_by_level() : descend("", 0, parents_))) return end_;
    return WalkEnd::kFinished;
  }

 private:
  WalkControl emit(const WalkItem& item) {
    if (cancelled_before_item()) return WalkControl::kStop;
    return counted(visit_(item));
  }

  enum class Listed : std::uint8_t { kOk, kUnreadable, kEnd };

  // Reads the names of the folder at `rel` (depth `depth`); an unreadable folder is reported as
  // an error item.
  Listed list(const std::string& rel, std::size_t depth, std::vector<Child>& children, Present& present) {
    const std::string dir = full(rel);
    const int err = read_folder(dir, depth, children, present);
    if (err < 0) {
      end_ = WalkEnd::kCancelled;
      return Listed::kEnd;
    }
    if (err > 0) return emit(error_at(rel, err, depth)) == WalkControl::kStop ? Listed::kEnd : Listed::kUnreadable;
    return Listed::kOk;
  }

  enum class Step : std::uint8_t { kNext, kDescend, kEnd };

  // Yields one child of the folder at `rel`; kDescend when its own children are to be walked.
  // `child_rel` receives its path relative to the root.
  Step step(const std::string& rel, const Child& ch, std::size_t child_depth, const LevelLink* chain,
            std::string& child_rel) {
    const auto typed = type_child(rel, ch, chain, child_rel);
    if (!typed) return Step::kNext;
    if (typed->error != 0) {
      return emit(error_at(child_rel, typed->error, child_depth)) == WalkControl::kStop ? Step::kEnd : Step::kNext;
    }
    const WalkControl c = emit(WalkEntry{fs::path(full(child_rel)), typed->kind, child_depth});
    if (c == WalkControl::kStop) return Step::kEnd;
    return typed->kind == EntryKind::kDir && enters(child_depth, c) ? Step::kDescend : Step::kNext;
  }

  // Depth first: a folder's children, each followed by everything below it. False when the walk ends.
  bool descend(const std::string& rel, std::size_t depth, const Chain& up) {
    std::vector<Child> children;
    Present present;
    switch (list(rel, depth, children, present)) {
      case Listed::kEnd: return false;
      case Listed::kUnreadable: return true;
      case Listed::kOk: break;
    }
    const Chain chain = push_level(up, load_level(full(rel), false, rel, present));
    for (const Child& ch : children) {
      std::string child_rel;
      const Step s = step(rel, ch, depth + 1, chain.get(), child_rel);
      if (s == Step::kEnd) return false;
      if (s == Step::kDescend && !descend(child_rel, depth + 1, chain)) return false;
    }
    return true;
  }

  // Level by level: every item of one depth before any of the next, so a cap on items keeps the
  // shallow paths. Each queued folder keeps the ignore rules of its own ancestors.
  bool descend_by_level() {
    struct Pending {
      std::string rel;
      std::size_t depth;
      Chain up;
    };
    std::deque<Pending> queue;
    queue.push_back({"", 0, parents_});
    while (!queue.empty()) {
      Pending p = std::move(queue.front());
      queue.pop_front();
      std::vector<Child> children;
      Present present;
      const Listed listed = list(p.rel, p.depth, children, present);
      if (listed == Listed::kEnd) return false;
      if (listed == Listed::kUnreadable) continue;
      const Chain chain = push_level(p.up, load_level(full(p.rel), false, p.rel, present));
      for (const Child& ch : children) {
        std::string child_rel;
        const Step s = step(p.rel, ch, p.depth + 1, chain.get(), child_rel);
        if (s == Step::kEnd) return false;
        if (s == Step::kDescend) queue.push_back({std::move(child_rel), p.depth + 1, chain});
      }
    }
    return true;
  }

  const std::function<WalkControl(const WalkItem&)>& visit_;
};

// Files of one folder go to the workers in runs of at most this many, so that a large folder is
// searched by several threads.
constexpr std::size_t kRunFiles = 16;

// The parallel walk. The work is a tree of nodes: a folder to list, or a run of its items whose
// files go to `work`. Listing a folder fills its slots in walk order, each an item or a run
// of them, a folder's entry with the node of its listing, and puts the new nodes among those
// waiting, of which a thread always takes the earliest in walk order, so that the work done
// ahead of the visit is the least possible. The calling thread visits the tree in order,
// waiting for a node a worker holds and doing itself one no worker has taken yet, so the visit
// sees what walk() would, and nothing waits for a thread that waits itself.
class ParallelWalker : WalkCore {
 public:
  ParallelWalker(const fs::path& root, const WalkOptions& options, const ParallelWalkOptions& parallel,
                 const WalkWork& work, const std::function<WalkControl(const WalkItem&, WalkPayload*)>& visit)
      : WalkCore(root, options), threads_(parallel.threads), max_ahead_(parallel.max_ahead), work_(work),
        visit_(visit) {}

  ~ParallelWalker() {
    {
      std::lock_guard lock(mu_);
      stop_.store(true, std::memory_order_relaxed);
    }
    work_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  ParallelWalker(const ParallelWalker&) = delete;
  ParallelWalker& operator=(const ParallelWalker&) = delete;

  WalkEnd run() {
    if (cancelled()) return WalkEnd::kCancelled;
    std::optional<WalkItem> item;
    const Below below = root_item(item);
    std::unique_ptr<WalkPayload> payload;
    if (const auto* e = std::get_if<WalkEntry>(&*item); e && e->kind == EntryKind::kFile) {
      payload = work_(e->path.native(), threads_, stop_);
    }
    const WalkControl c = emit(*item, payload.get());
    if (c == WalkControl::kStop) return end_;
    if (below == Below::kNone || c == WalkControl::kSkipChildren) return WalkEnd::kFinished;
    prepare();
    auto top = std::make_shared<Node>(Node::Kind::kFolder, "", 0, parents_);
    pending_ = 1;
    workers_.reserve(threads_);
    for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this, i] { work_loop(i); });
    if (!visit_node(*top)) return end_;
    return WalkEnd::kFinished;
  }

 private:
  struct Node;
  // One item of a folder, kept small while it waits for the visit: a name, its path made when
  // it is visited.
  struct Slot {
    enum class Kind : std::uint8_t { kEntry, kError, kRun };
    Kind kind = Kind::kEntry;
    EntryKind entry_kind = EntryKind::kOther;
    std::string name;  // kEntry: the name within its folder
    std::unique_ptr<WalkError> error;  // kError
    std::unique_ptr<WalkPayload> payload;
    std::shared_ptr<Node> below;  // a folder's listing (when walked into), or kRun: the run
  };
  struct Node {
    enum class Kind : std::uint8_t { kFolder, kRun };
    enum class State : std::uint8_t { kWaiting, kTaken, kDone };
    Node(Kind k, std::string r, std::size_t d, Chain u) : kind(k), rel(std::move(r)), depth(d), up(std::move(u)) {}
    Kind kind;
    std::string rel;  // the folder's path relative to the root (a run's: that of its folder)
    std::size_t depth = 0;  // the folder's; its items are one deeper
    Chain up;  // kFolder: the levels around the folder
    std::atomic<State> state{State::kWaiting};
    bool cancelled = false;  // the walk was cancelled while this node was done
    std::vector<Slot> slots;
    // Where the node stands in walk order: the index of its slot in each node above it. Nodes
    // are compared by it so that threads take the earliest waiting one.
    std::vector<std::uint32_t> place;
  };

  // Orders the heap of waiting nodes so that the one earliest in walk order is on top.
  struct Later {
    bool operator()(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) const { return a->place > b->place; }
  };

  // full() of the slot's path from the root, made in one piece.
  std::string path_of(const Node& n, const Slot& s) const {
    std::string out;
    out.reserve(root_text_.size() + n.rel.size() + s.name.size() + 2);
    out += root_text_;
    if (root_text_ != "/") out += '/';
    if (!n.rel.empty()) {
      out += n.rel;
      out += '/';
    }
    out += s.name;
    return out;
  }

  WalkEntry entry_of(const Node& n, const Slot& s) const {
    return WalkEntry{fs::path(path_of(n, s)), s.entry_kind, n.depth + 1};
  }

  WalkControl emit(const WalkItem& item, WalkPayload* payload) {
    if (cancelled_before_item()) return WalkControl::kStop;
    return counted(visit_(item, payload));
  }

  // Takes a node nobody has taken yet; false when another thread has.
  static bool take(Node& n) {
    auto expected = Node::State::kWaiting;
    return n.state.compare_exchange_strong(expected, Node::State::kTaken, std::memory_order_acquire);
  }

  void finish(Node& n) {
    bool all_done = false;
    bool awaited = false;
    {
      std::lock_guard lock(mu_);
      n.state.store(Node::State::kDone, std::memory_order_release);
      all_done = --pending_ == 0;
      awaited = awaited_ == &n;
    }
    if (awaited) done_cv_.notify_one();
    if (all_done) work_cv_.notify_all();
  }

  void work_loop(std::size_t index) {
    ::pthread_setname_np(::pthread_self(), "walk-worker");
    while (true) {
      std::shared_ptr<Node> n;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || !stack_.empty() || pending_ == 0; });
        if (stop_.load(std::memory_order_relaxed) || stack_.empty()) return;
        // Past the bound the calling thread walks on alone.
        if (max_ahead_ != 0 && listed_ >= max_ahead_) return;
        std::pop_heap(stack_.begin(), stack_.end(), Later{});
        n = std::move(stack_.back());
        stack_.pop_back();
      }
      if (!take(*n)) continue;
      process(*n, index);
      finish(*n);
    }
  }

  void process(Node& n, std::size_t thread) {
    if (n.kind == Node::Kind::kFolder) {
      list_folder(n, thread);
    } else {
      run_files(n, thread);
    }
  }

  void run_files(Node& n, std::size_t thread) {
    for (Slot& s : n.slots) {
      if (stop_.load(std::memory_order_relaxed)) return;
      if (s.kind != Slot::Kind::kEntry || s.entry_kind != EntryKind::kFile) continue;
      if (cancelled()) {
        n.cancelled = true;
        return;
      }
      s.payload = work_(path_of(n, s), thread, stop_);
    }
  }

  void list_folder(Node& n, std::size_t thread) {
    const std::string dir = full(n.rel);
    std::vector<Child> children;
    Present present;
    const int err = read_folder(dir, n.depth, children, present);
    if (err < 0) {
      n.cancelled = true;
      return;
    }
    if (err > 0) {
      Slot s;
      s.kind = Slot::Kind::kError;
      s.error = std::make_unique<WalkError>(error_at(n.rel, err, n.depth));
      n.slots.push_back(std::move(s));
      count_listed(1);
      return;
    }
    const Chain chain = push_level(n.up, load_level(dir, false, n.rel, present));
    const std::size_t child_depth = n.depth + 1;
    std::vector<std::shared_ptr<Node>> made;  // in walk order
    std::shared_ptr<Node> run;
    std::size_t files_in_run = 0;
    std::size_t items = 0;
    for (Child& ch : children) {
      // The walk has ended: nobody will visit this folder.
      if (stop_.load(std::memory_order_relaxed)) return;
      std::string child_rel;
      const auto typed = type_child(n.rel, ch, chain.get(), child_rel);
      if (!typed) continue;
      ++items;
      Slot s;
      s.entry_kind = typed->kind;
      if (typed->error != 0) {
        s.kind = Slot::Kind::kError;
        s.error = std::make_unique<WalkError>(error_at(child_rel, typed->error, child_depth));
      } else {
        s.name = std::move(ch.name);
      }
      if (typed->error == 0 && typed->kind == EntryKind::kDir) {
        run.reset();
        if (enters(child_depth, WalkControl::kContinue)) {
          s.below = std::make_shared<Node>(Node::Kind::kFolder, std::move(child_rel), child_depth, chain);
          s.below->place = placed_below(n, n.slots.size());
          made.push_back(s.below);
        }
        n.slots.push_back(std::move(s));
        continue;
      }
      const bool file = typed->error == 0 && typed->kind == EntryKind::kFile;
      if (!run || (file && files_in_run == kRunFiles)) {
        run = std::make_shared<Node>(Node::Kind::kRun, n.rel, n.depth, nullptr);
        run->place = placed_below(n, n.slots.size());
        run->slots.reserve(kRunFiles);
        files_in_run = 0;
        Slot r;
        r.kind = Slot::Kind::kRun;
        r.below = run;
        n.slots.push_back(std::move(r));
        made.push_back(run);
      }
      if (file) ++files_in_run;
      run->slots.push_back(std::move(s));
    }
    count_listed(items);
    if (made.empty()) return;
    // The first run of files is searched here, while the rest waits on the stack.
    std::shared_ptr<Node> mine;
    if (made.front()->kind == Node::Kind::kRun) mine = made.front();
    {
      std::lock_guard lock(mu_);
      pending_ += made.size();
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (*it == mine) continue;
        stack_.push_back(*it);
        std::push_heap(stack_.begin(), stack_.end(), Later{});
      }
    }
    if (made.size() > (mine ? 2u : 1u)) {
      work_cv_.notify_all();
    } else if (made.size() == (mine ? 2u : 1u)) {
      work_cv_.notify_one();
    }
    if (mine && take(*mine)) {
      run_files(*mine, thread);
      finish(*mine);
    }
  }

  static std::vector<std::uint32_t> placed_below(const Node& n, std::size_t slot) {
    std::vector<std::uint32_t> place;
    place.reserve(n.place.size() + 1);
    place = n.place;
    place.push_back(static_cast<std::uint32_t>(slot));
    return place;
  }

  void count_listed(std::size_t n) { listed_.fetch_add(n, std::memory_order_relaxed); }

  // Waits for the node, doing it here when no thread has taken it.
  void await(Node& n) {
    if (take(n)) {
      process(n, threads_);
      finish(n);
      return;
    }
    std::unique_lock lock(mu_);
    awaited_ = &n;
    done_cv_.wait(lock, [&] { return n.state.load(std::memory_order_acquire) == Node::State::kDone; });
    awaited_ = nullptr;
  }

  // Visits a node's items in order, and the nodes below them; false when the walk ends.
  bool visit_node(Node& n) {
    await(n);
    if (n.cancelled) {
      end_ = WalkEnd::kCancelled;
      return false;
    }
    for (Slot& s : n.slots) {
      if (s.kind == Slot::Kind::kRun) {
        if (!visit_node(*s.below)) return false;
      } else {
        const WalkControl c = s.kind == Slot::Kind::kError ? emit(std::move(*s.error), nullptr)
                                                           : emit(entry_of(n, s), s.payload.get());
        s.payload.reset();
        if (c == WalkControl::kStop) return false;
        if (s.below && c != WalkControl::kSkipChildren && !visit_node(*s.below)) return false;
      }
      // What was visited is let go at once.
      s.below.reset();
    }
    std::vector<Slot>().swap(n.slots);
    return true;
  }

  const std::size_t threads_;
  const std::size_t max_ahead_;
  const WalkWork& work_;
  const std::function<WalkControl(const WalkItem&, WalkPayload*)>& visit_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> listed_{0};

  std::mutex mu_;  // guards the stack, the count and each node's move to kDone
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::vector<std::shared_ptr<Node>> stack_;  // a heap, by Later
  std::size_t pending_ = 0;  // nodes made and not yet done
  const Node* awaited_ = nullptr;  // the node the calling thread waits for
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

WalkEnd walk_parallel(const fs::path& root, const WalkOptions& options, const ParallelWalkOptions& parallel,
                      const WalkWork& work, const std::function<WalkControl(const WalkItem&, WalkPayload*)>& visit) {
  if (options.by_level) {
    // Level order is walked on this thread alone.
    const std::atomic<bool> never{false};
    return walk(root, options, [&](const WalkItem& item) {
      std::unique_ptr<WalkPayload> payload;
      if (const auto* e = std::get_if<WalkEntry>(&item); e && e->kind == EntryKind::kFile) {
        payload = work(e->path.native(), parallel.threads, never);
      }
      return visit(item, payload.get());
    });
  }
  ParallelWalker w(root, options, parallel, work, visit);
  return w.run();
}

}  // namespace tevra::walk
