#include "core/permissions/readonly_git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/shell_text.h"
#include "core/platform/git_process.h"
#include "core/platform/model_path.h"
#include "core/platform/process.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

constexpr auto kGitTimeout = std::chrono::seconds(10);

// One setting as git lists it with its scope and origin.
struct Setting {
  std::string scope;   // "system", "global", "local", "worktree", "command"
  std::string origin;  // "file:<path>", "command line:" ...
  std::string key;     // section and variable in lower case
  std::string value;   // empty for a bare boolean key
};

// What git reads when it runs in one folder.
struct GitPlace {
  bool readable = false;
  std::vector<Setting> settings;
  std::optional<fs::path> git_dir;
  std::optional<fs::path> common_dir;
  std::optional<fs::path> top;  // only inside a working tree
};

std::optional<std::string> run_own_git(const std::vector<std::string>& args, const fs::path& cwd) {
  platform::OwnGitRun how;
  how.cwd = cwd;
  how.read_limit = kGitTimeout;
  how.exit_limit = kGitTimeout;
  how.max_bytes = 4u << 20;
  auto run = platform::run_own_git(args, how);
  if (!run || !run->status || run->captured.out_truncated || !run->status->success()) return std::nullopt;
  return std::move(run->captured.out);
}

// The settings pavix puts in front of its own git runs (own_git_argv) list last, in the command
// scope: they are not the user's and do not hold for the model's git.
std::vector<std::pair<std::string, std::string>> own_settings() {
  const std::vector<std::string> argv = platform::own_git_argv({});
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "-c") continue;
    const std::size_t eq = argv[i + 1].find('=');
    out.emplace_back(base::ascii_lowercase(argv[i + 1].substr(0, eq)),
                     eq == std::string::npos ? std::string() : argv[i + 1].substr(eq + 1));
  }
  return out;
}

// "scope NUL origin NUL key LF value NUL", the LF and value missing for a bare key.
std::vector<Setting> parse_listing(const std::string& out) {
  std::vector<Setting> settings;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t scope_end = out.find('\0', at);
    if (scope_end == std::string::npos) break;
    const std::size_t origin_end = out.find('\0', scope_end + 1);
    if (origin_end == std::string::npos) break;
    const std::size_t entry_end = std::min(out.find('\0', origin_end + 1), out.size());
    const std::string_view entry(out.data() + origin_end + 1, entry_end - origin_end - 1);
    const std::size_t newline = entry.find('\n');
    settings.push_back(
        Setting{out.substr(at, scope_end - at), out.substr(scope_end + 1, origin_end - scope_end - 1),
                std::string(entry.substr(0, newline)),
                newline == std::string_view::npos ? std::string() : std::string(entry.substr(newline + 1))});
    at = entry_end + 1;
  }
  auto own = own_settings();
  while (!own.empty() && !settings.empty() && settings.back().scope == "command" &&
         settings.back().key == own.back().first && settings.back().value == own.back().second) {
    settings.pop_back();
    own.pop_back();
  }
  return settings;
}

GitPlace read_place(const fs::path& dir) {
  GitPlace place;
  auto listing = run_own_git({"config", "--list", "--show-scope", "--show-origin", "-z"}, dir);
  if (!listing) return place;
  place.readable = true;
  place.settings = parse_listing(*listing);
  auto where = run_own_git(
      {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--is-inside-work-tree", "--show-cdup"}, dir);
  if (!where) return place;  // not in a repository: no repository files, no index, no hooks
  const std::vector<std::string_view> lines = base::split(*where, "\n");
  if (lines.size() < 3 || lines[0].empty()) return place;
  place.git_dir = fs::path(std::string(lines[0]));
  place.common_dir = platform::resolve_tool_path(dir, lines[1], std::nullopt);
  if (lines[2] == "true") place.top = (dir / std::string(lines.size() > 3 ? lines[3] : "")).lexically_normal();
  return place;
}

// ---- the cache ----------------------------------------------------------------------------------

// How a watched file stood: for a file git reads, its identity, size and times; for a `.git`
// folder only whether it is there and which it is (git writes in it on every status).
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const fs::path& path, bool presence_only, std::int64_t& newest_ns) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  newest_ns = std::max({newest_ns, ns_of(st.st_mtim), ns_of(st.st_ctim)});
  if (presence_only && S_ISDIR(st.st_mode)) return FileStamp{true, st.st_dev, st.st_ino, 0, 0, 0};
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// What in our environment changes what git reads: its own variables, the home and XDG folders,
// and PATH (which git runs).
std::string environment_key() {
  std::string key;
  for (const std::string& entry : platform::current_environment()) {
    if (entry.starts_with("GIT_") || entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
        entry.starts_with("PATH=")) {
      key += entry;
      key += '\0';
    }
  }
  return key;
}

fs::path expand_home(std::string_view text, const fs::path& base) {
  if (text.starts_with("~/")) {
    if (auto home = env_value("HOME")) return fs::path(*home) / std::string(text.substr(2));
  }
  const fs::path p{std::string(text)};
  return p.is_absolute() ? p : base / p;
}

struct Watched {
  fs::path path;
  bool presence_only = false;
  bool operator==(const Watched&) const = default;
};

// Every file whose change could change what git reads in `dir`: the files it read, the places it
// would read that do not exist (yet), what they include, the repository's own files, and a
// `.git` appearing in the folder or above it.
std::vector<Watched> watched_files(const fs::path& dir, const GitPlace& place) {
  std::vector<Watched> out;
  auto add = [&](fs::path p, bool presence_only = false) { out.push_back(Watched{std::move(p), presence_only}); };
  const fs::path home = fs::path(env_value("HOME").value_or("/"));
  if (auto global = env_value("GIT_CONFIG_GLOBAL")) {
    add(*global);
  } else {
    add(home / ".gitconfig");
    const auto xdg = env_value("XDG_CONFIG_HOME");
    add((xdg && !xdg->empty() ? fs::path(*xdg) : home / ".config") / "git" / "config");
  }
  if (auto system = env_value("GIT_CONFIG_SYSTEM")) {
    add(*system);
  } else {
    add("/etc/gitconfig");
    add("/usr/local/etc/gitconfig");
  }
  std::vector<fs::path> bases{dir};
  if (place.top) bases.push_back(*place.top);
  if (place.git_dir) bases.push_back(*place.git_dir);
  for (const Setting& s : place.settings) {
    fs::path origin_dir = dir;
    if (s.origin.starts_with("file:")) {
      const fs::path origin(s.origin.substr(5));
      if (origin.is_absolute()) {
        add(origin);
        origin_dir = origin.parent_path();
      } else {
        for (const fs::path& b : bases) add(b / origin);
        origin_dir = ((place.top ? *place.top : dir) / origin).parent_path();
      }
    }
    const bool include = s.key == "include.path" || (s.key.starts_with("includeif.") && s.key.ends_with(".path"));
    if (include && !s.value.empty()) add(expand_home(s.value, origin_dir));
  }
  for (const auto& d : {place.git_dir, place.common_dir}) {
    if (!d) continue;
    add(*d / "config");
    add(*d / "config.worktree");
    add(*d / "HEAD");
    add(*d / "hooks" / "post-index-change");
  }
  if (place.top) add(*place.top / ".gitmodules");
  for (fs::path d = dir;; d = d.parent_path()) {
    add(d / ".git", true);
    if (d.empty() || d == d.parent_path()) break;
  }
  return out;
}

struct CacheEntry {
  fs::path dir;
  std::string env;
  GitPlace place;
  std::vector<Watched> watched;
  std::vector<FileStamp> stamps;
};

// Files written this close before git read them may have changed while it read: what it said is
// not kept then (file systems keep times to a second at worst).
constexpr std::int64_t kSettledNs = 2'000'000'000;

std::int64_t wall_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

class PlaceCache {
 public:
  GitPlace get(const fs::path& dir) {
    const std::string env = environment_key();
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->dir != dir || it->env != env) continue;
        bool same = true;
        std::int64_t newest = 0;
        for (std::size_t i = 0; same && i < it->watched.size(); ++i) {
          same = stamp_of(it->watched[i].path, it->watched[i].presence_only, newest) == it->stamps[i];
        }
        if (same) {
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().place;
        }
        entries_.erase(it);
        break;
      }
    }
    const std::int64_t started = wall_ns();
    CacheEntry entry{dir, env, read_place(dir), {}, {}};
    if (!entry.place.readable) return entry.place;
    entry.watched = watched_files(dir, entry.place);
    std::int64_t newest = 0;
    bool read_files_there = true;
    for (const Watched& w : entry.watched) {
      entry.stamps.push_back(stamp_of(w.path, w.presence_only, newest));
      // A file git read is gone: it may have gone while git read it.
      if (!entry.stamps.back().exists && !w.presence_only && w.path.is_absolute()) {
        for (const Setting& s : entry.place.settings) {
          read_files_there = read_files_there && s.origin != "file:" + w.path.string();
        }
      }
    }
    if (!read_files_there || newest >= started - kSettledNs) return entry.place;
    std::lock_guard lock(mu_);
    entries_.push_front(std::move(entry));
    if (entries_.size() > kEntries) entries_.pop_back();
    return entries_.front().place;
  }

 private:
  static constexpr std::size_t kEntries = 16;
  std::mutex mu_;  // guards entries_; held only for stat calls, never across git
  std::list<CacheEntry> entries_;
};

GitPlace place_of(const fs::path& dir) {
  static PlaceCache cache;
  return cache.get(dir);
}

// ---- what the settings can make a command start ----------------------------------------------

bool is_bool_text(std::string_view v) {
  const std::string l = base::ascii_lowercase(v);
  return l.empty() || l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "1" ||
         l == "0";
}

bool is_true_text(std::string_view v) {
  const std::string l = base::ascii_lowercase(v);
  return l.empty() || l == "true" || l == "yes" || l == "on" || l == "1";
}

bool section_is(const std::string& key, std::string_view section) {
  return key.starts_with(section) && key.size() > section.size() && key[section.size()] == '.';
}

bool variable_is(const std::string& key, std::string_view variable) {
  return key.ends_with(variable) && key.size() > variable.size() && key[key.size() - variable.size() - 1] == '.';
}

// The filter programs `git lfs install` writes (with and without --skip-smudge): git-lfs's own.
bool is_lfs_filter(const Setting& s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLfs{{
      {"filter.lfs.clean", "git-lfs clean -- %f"},
      {"filter.lfs.smudge", "git-lfs smudge -- %f"},
      {"filter.lfs.smudge", "git-lfs smudge --skip -- %f"},
      {"filter.lfs.process", "git-lfs filter-process"},
      {"filter.lfs.process", "git-lfs filter-process --skip"},
  }};
  return std::any_of(kLfs.begin(), kLfs.end(), [&](const auto& p) { return s.key == p.first && s.value == p.second; });
}

std::string where_set(const Setting& s) {
  if (s.origin.starts_with("file:")) return s.key + " in " + s.origin.substr(5);
  if (s.scope == "command") return s.key + " from the environment";
  return s.key + " (" + s.scope + ")";
}

// What the settings of one place can make a command start, each with where it is set.
struct Programs {
  std::optional<std::string> index_refresh;  // file-system monitor, clean filters: status, diff, ls-files ...
  std::optional<std::string> index_hook;     // a hook run when the index is written back: status, diff, describe
  std::optional<std::string> external_diff;  // diff.external, diff.<driver>.command
  std::optional<std::string> textconv;       // diff.<driver>.textconv
  std::optional<std::string> signature;      // a signature program shown by log and show
  std::optional<std::string> transport;      // ssh command, proxies, credential helpers, url rewrites: ls-remote
  std::optional<std::string> submodules;     // submodules, each with a configuration of its own
};

Programs programs_of(const GitPlace& place) {
  Programs p;
  bool show_signature = false;
  const Setting* hooks_path = nullptr;
  auto note = [](std::optional<std::string>& slot, const Setting& s) {
    if (!slot) slot = where_set(s);
  };
  for (const Setting& s : place.settings) {
    const std::string& k = s.key;
    if (k == "log.showsignature") show_signature = is_true_text(s.value);
    if (k == "core.hookspath") hooks_path = &s;
    if ((k == "core.fsmonitor" && !is_bool_text(s.value)) ||
        (section_is(k, "filter") && (variable_is(k, "clean") || variable_is(k, "process")) && !is_lfs_filter(s))) {
      note(p.index_refresh, s);
    }
    if (k == "diff.external" || (section_is(k, "diff") && variable_is(k, "command"))) note(p.external_diff, s);
    if (section_is(k, "diff") && variable_is(k, "textconv")) note(p.textconv, s);
    if (section_is(k, "gpg") && variable_is(k, "program")) note(p.signature, s);
    if (k == "core.sshcommand" || k == "core.gitproxy" || k == "core.askpass" || section_is(k, "credential") ||
        section_is(k, "url") || section_is(k, "protocol") ||
        (section_is(k, "remote") && (variable_is(k, "uploadpack") || variable_is(k, "vcs") ||
                                     (variable_is(k, "url") && s.value.find("::") != std::string::npos)))) {
      note(p.transport, s);
    }
    if (section_is(k, "submodule")) note(p.submodules, s);
  }
  if (!show_signature) p.signature.reset();
  if (!place.git_dir) return p;
  if (place.top) {
    std::error_code ec;
    if (!p.submodules && fs::exists(*place.top / ".gitmodules", ec)) {
      p.submodules = "submodules in " + (*place.top / ".gitmodules").string();
    }
    // The last core.hooksPath git reads wins, from whichever file.
    const fs::path hooks = hooks_path != nullptr ? expand_home(hooks_path->value, *place.top)
                                                 : (place.common_dir ? *place.common_dir : *place.git_dir) / "hooks";
    if (::access((hooks / "post-index-change").c_str(), X_OK) == 0) {
      p.index_hook = "a post-index-change hook in " + hooks.string();
    }
  }
  return p;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

struct GitCall {
  std::string sub;
  std::vector<std::string> args;  // after the subcommand
  bool has(std::string_view word) const { return std::find(args.begin(), args.end(), word) != args.end(); }
};

// What `c` may start with the programs `p`; nullopt when nothing.
std::optional<std::string> may_start(const GitCall& c, const Programs& p) {
  const bool shows_diffs = one_of(c.sub, {"diff", "log", "show", "whatchanged"}) ||
                           (c.sub == "stash" && !c.args.empty() && c.args[0] == "show");
  const bool reads_tree = one_of(c.sub, {"status", "diff", "ls-files", "describe", "blame", "grep"});
  if (reads_tree && p.index_refresh) return p.index_refresh;
  if (one_of(c.sub, {"status", "diff", "describe"}) && p.index_hook) return p.index_hook;
  // log and show use an external diff only when told to (--ext-diff), which no read-only command is.
  if ((c.sub == "diff" || c.sub == "stash") && shows_diffs && p.external_diff && !c.has("--no-ext-diff")) {
    return p.external_diff;
  }
  if ((shows_diffs || c.sub == "blame") && p.textconv && !c.has("--no-textconv")) return p.textconv;
  if (one_of(c.sub, {"log", "show"}) && p.signature) return p.signature;
  if (c.sub == "ls-remote" && p.transport) return p.transport;
  if (one_of(c.sub, {"status", "diff", "describe"}) && p.submodules && !c.has("--ignore-submodules=all") &&
      !c.has("--ignore-submodules")) {
    return p.submodules;
  }
  return std::nullopt;
}

// ---- where the line runs git --------------------------------------------------------------------

// Variables that move what git reads, set in front of a command.
bool moves_git(std::string_view assignment) {
  const std::string_view name = assignment.substr(0, assignment.find('='));
  return name.starts_with("GIT_") || name == "HOME" || name == "XDG_CONFIG_HOME";
}

// A folder as the line names it: a literal word resolved against `base`; none when the text does
// not settle it.
std::optional<fs::path> literal_folder(const ShellWord& w, const fs::path& base) {
  if (w.expands || w.globs || w.braces) return std::nullopt;
  if (w.tilde) {
    if (w.text != "~" && !w.text.starts_with("~/")) return std::nullopt;
    const auto home = env_value("HOME");
    if (!home) return std::nullopt;
    return (fs::path(*home) / (w.text.size() > 2 ? w.text.substr(2) : std::string())).lexically_normal();
  }
  return platform::resolve_tool_path(base, w.text, std::nullopt).lexically_normal();
}

// The nearest folder at or above `dir` that exists: where git would find the same settings for a
// folder the line makes before it runs git there.
fs::path existing_folder(fs::path dir) {
  std::error_code ec;
  while (!fs::is_directory(dir, ec) && dir.has_parent_path() && dir != dir.parent_path()) dir = dir.parent_path();
  return dir;
}

struct LineGit {
  std::vector<fs::path> folders;  // where the line may run git
  bool unsettled = false;         // a `cd` the text does not settle
};

// The folders a line's `cd`s may lead to: each literal one against the folder before it and
// against the working folder (a subshell's `cd` does not last), the working folder itself.
LineGit line_folders(const std::vector<std::string>& parts, const fs::path& working) {
  LineGit out;
  out.folders.push_back(working);
  fs::path current = working;
  for (const std::string& part : parts) {
    const ShellCommandAnalysis analysis = bash_analyze_command(part);
    // A variable that moves what git reads, set for the commands after it (an assignment alone,
    // export, declare ...).
    const bool runs_git = std::any_of(analysis.runs.begin(), analysis.runs.end(), [](const ShellRun& r) {
      return !r.words.empty() && bash_program_name(r.words[0].text) == "git";
    });
    for (const ShellWord& w : bash_shell_words(part).words) {
      if (!runs_git && is_env_assignment(w.text) && moves_git(w.text)) out.unsettled = true;
    }
    for (const ShellRun& run : analysis.runs) {
      if (run.words.empty()) continue;
      const std::string_view program = bash_program_name(run.words[0].text);
      if (program == "popd") out.unsettled = true;
      if (program != "cd" && program != "pushd") continue;
      std::size_t k = 1;
      while (k < run.words.size() && run.words[k].text.starts_with("-") && run.words[k].text != "-") ++k;
      std::optional<fs::path> to;
      std::optional<fs::path> from_start;
      if (k >= run.words.size()) {
        if (auto home = env_value("HOME")) to = from_start = fs::path(*home);
      } else {
        to = literal_folder(run.words[k], current);
        from_start = literal_folder(run.words[k], working);
      }
      if (!to || !from_start) {
        out.unsettled = true;
        continue;
      }
      current = *to;
      for (const fs::path& f : {*to, *from_start}) {
        if (std::find(out.folders.begin(), out.folders.end(), f) == out.folders.end()) out.folders.push_back(f);
      }
    }
  }
  return out;
}

// The git calls of one simple command, each with the folders it may run in (an empty list: the
// text does not settle where).
std::vector<std::pair<GitCall, std::vector<fs::path>>> git_calls(const std::string& part,
                                                                 const std::vector<fs::path>& folders) {
  std::vector<std::pair<GitCall, std::vector<fs::path>>> out;
  bool moved = false;
  for (const ShellWord& w : bash_shell_words(part).words) {
    if (is_env_assignment(w.text) && moves_git(w.text)) moved = true;
  }
  for (const ShellRun& run : bash_analyze_command(part).runs) {
    if (run.words.empty() || bash_program_name(run.words[0].text) != "git") continue;
    GitCall call;
    std::vector<fs::path> where = moved ? std::vector<fs::path>{} : folders;
    std::size_t k = 1;
    for (; k < run.words.size() && run.words[k].text.starts_with("-"); ++k) {
      const std::string& o = run.words[k].text;
      if (o == "-C" && k + 1 < run.words.size()) {
        std::vector<fs::path> moved_to;
        for (const fs::path& f : where) {
          if (auto to = literal_folder(run.words[k + 1], f)) moved_to.push_back(*to);
        }
        where = moved_to.size() == where.size() ? moved_to : std::vector<fs::path>{};
        ++k;
      } else if (o == "--git-dir" || o == "--work-tree" || o.starts_with("--git-dir=") ||
                 o.starts_with("--work-tree=")) {
        // Another repository than the folder's: the text does not settle which.
        where.clear();
        if (o.find('=') == std::string::npos) ++k;
      } else if (o == "-c" || o == "--config-env" || o == "--namespace") {
        ++k;  // settings given here are the line's own, judged as its text (bash_forms.h)
      }
    }
    if (k < run.words.size()) call.sub = run.words[k].text;
    for (++k; k < run.words.size(); ++k) call.args.push_back(run.words[k].text);
    out.emplace_back(std::move(call), std::move(where));
  }
  return out;
}

bool judged(const GitCall& c) {
  return one_of(c.sub, {"status", "diff", "ls-files", "describe", "blame", "grep", "log", "show", "whatchanged",
                        "ls-remote", "stash"});
}

std::optional<std::string> part_starts_program(const std::string& part, const LineGit& line) {
  for (const auto& [call, where] : git_calls(part, line.folders)) {
    if (!judged(call)) continue;
    if (where.empty() || line.unsettled) return "git may run in a folder the line does not settle";
    for (const fs::path& folder : where) {
      const GitPlace place = place_of(existing_folder(folder));
      if (!place.readable) return std::string("git's configuration could not be read");
      if (auto why = may_start(call, programs_of(place))) return why;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<GitProgramFinding> git_commands_starting_configured_programs(std::string_view command_line,
                                                                         std::string_view working_dir) {
  std::vector<GitProgramFinding> out;
  if (command_line.find("git") == std::string_view::npos) return out;
  const std::vector<std::string> parts = bash_split_both(command_line);
  const LineGit line = line_folders(parts, fs::path(working_dir.empty() ? "." : std::string(working_dir)));
  for (const std::string& part : parts) {
    if (auto why = part_starts_program(part, line)) out.push_back(GitProgramFinding{part, std::move(*why)});
  }
  return out;
}

bool git_command_may_start_configured_programs(std::string_view command_line, std::string_view working_dir) {
  return !git_commands_starting_configured_programs(command_line, working_dir).empty();
}

void mark_git_configured_programs(ShellLineSubjects& line, std::string_view command_line, std::string_view working_dir,
                                  std::vector<std::string>* why) {
  if (why != nullptr) why->assign(line.parts.size(), std::string());
  const std::vector<GitProgramFinding> found = git_commands_starting_configured_programs(command_line, working_dir);
  if (found.empty()) return;
  const std::string unknown(1, kUnknownText);
  for (std::size_t i = 0; i < line.parts.size(); ++i) {
    ShellLineSubjects::Part& part = line.parts[i];
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const GitProgramFinding& f) { return f.part == part.written; });
    if (it == found.end()) continue;
    part.any_program = true;
    if (std::find(part.forms.begin(), part.forms.end(), unknown) == part.forms.end()) part.forms.push_back(unknown);
    if (why != nullptr) (*why)[i] = it->why;
  }
}

}  // namespace tevra::permissions
