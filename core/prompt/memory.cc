/*
 * Finds instruction files, reads them under size limits and turns them into prompt sections.
 * load_startup_memory compiles the exclude globs, has load_project_memory build an ordered
 * candidate list through a Gatherer, and reads that list with memory_files_collect; memory_reload
 * takes the same route without globs or a managed folder. List order matters twice: the first of
 * two paths to one real file wins, and sections are rendered in the same order. Gathering skips
 * what it refuses and carries on, while a read error ends the whole load.
 */
#include "core/prompt/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/permissions/path_check.h"

namespace tevra::prompt {

std::string_view memory_scope_name(MemoryScope scope) {
  switch (scope) {
    case MemoryScope::kManaged: return "managed";
    case MemoryScope::kUser: return "user";
    case MemoryScope::kProject: return "project";
    case MemoryScope::kLocal: return "local";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "project";
}

// The label goes into the section text that render_memory_sections builds, so changing it changes
// the prompt.
std::string_view memory_scope_label(MemoryScope scope) {
  switch (scope) {
    case MemoryScope::kManaged: return "【托管】";
    case MemoryScope::kUser: return "用户";
    case MemoryScope::kProject: return "项目";
    case MemoryScope::kLocal: return "本地";
  }
  return "项目";
}

// ---- exclude globs ---------------------------------------------------------------------------

namespace {

// The glob as an anchored regular expression, or none when it does not compile.
std::optional<std::string> glob_to_regex(std::string_view g) {
  std::string re;
  int braces = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    char c = g[i];
    switch (c) {
      case '*':
        if (i + 1 < g.size() && g[i + 1] == '*') {
          ++i;
          // "**/" also matches no folder at all.
          if (i + 1 < g.size() && g[i + 1] == '/') {
            ++i;
            re += "(?:.*/)?";
          } else {
            re += ".*";
          }
        } else {
          // A single star stays within one path component, unlike the double star above.
          re += "[^/]*";
        }
        break;
      case '?': re += "[^/]"; break;
      case '[': {
        std::size_t j = i + 1;
        std::string cls = "[";
        // Both glob spellings of negation become the regex one, so "[!a-c]" turns into "[^a-c]".
        if (j < g.size() && (g[j] == '!' || g[j] == '^')) {
          cls += '^';
          ++j;
        }
        // A "]" directly after the opening (or the negation sign) is a literal member, so "[]a]"
        // matches "]" or "a".
        bool first = true;
        bool closed = false;
        for (; j < g.size(); ++j) {
          if (g[j] == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          if (g[j] == '\\' || g[j] == '[') cls += '\\';
          cls += g[j];
        }
        if (!closed) return std::nullopt;
        cls += ']';
        re += cls;
        // Leaves i on the closing bracket; the loop's own increment then steps past it.
        i = j;
        break;
      }
      case '{':
        ++braces;
        re += "(?:";
        break;
      case '}':
        if (braces == 0) return std::nullopt;
        --braces;
        re += ')';
        break;
      // A comma separates alternatives only inside braces; elsewhere it is an ordinary character
      // of the path.
      case ',': re += braces > 0 ? "|" : ","; break;
      case '\\':
        if (i + 1 >= g.size()) return std::nullopt;
        ++i;
        re += RE2::QuoteMeta(std::string_view(&g[i], 1));
        break;
      default: re += RE2::QuoteMeta(std::string_view(&g[i], 1));
    }
  }
  if (braces != 0) return std::nullopt;
  return re;
}

}  // namespace

// Kept out of the header so that users of the header don't need RE2. The destructor and moves are
// defaulted below this definition because unique_ptr needs the complete type to delete it.
struct MemoryExcludeSet::Impl {
  std::vector<std::unique_ptr<RE2>> patterns;
};

MemoryExcludeSet::MemoryExcludeSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemoryExcludeSet::~MemoryExcludeSet() = default;
MemoryExcludeSet::MemoryExcludeSet(MemoryExcludeSet&&) noexcept = default;
MemoryExcludeSet& MemoryExcludeSet::operator=(MemoryExcludeSet&&) noexcept = default;

bool MemoryExcludeSet::matches(std::string_view path) const {
  for (const auto& re : impl_->patterns) {
    if (RE2::FullMatch(path, *re)) return true;
  }
  return false;
}

std::optional<MemoryExcludeSet> build_memory_exclude_set(std::span<const std::string> patterns) {
  auto impl = std::make_unique<MemoryExcludeSet::Impl>();
  for (const auto& p : patterns) {
    // Two stages can reject a pattern: the translation, as for an unclosed "[", and RE2 itself, as
    // for the reversed range "[z-a]". Either way only that pattern is dropped.
    auto re = glob_to_regex(p);
    std::unique_ptr<RE2> compiled;
    if (re) {
      RE2::Options opts;
      // RE2's own error logging is off because the warning below reports the failure together with
      // the pattern.
      opts.set_log_errors(false);
      // File names may contain newlines, and without this ".*" would stop at one.
      opts.set_dot_nl(true);
      compiled = std::make_unique<RE2>(*re, opts);
    }
    if (!compiled || !compiled->ok()) {
      std::string err = compiled ? compiled->error() : "unclosed class or brace, or dangling escape";
      TEVRA_WARN(log::targets::kMemory, "invalid [memory].excludes glob; skipping", log::str("pattern", p),
                 log::str("err", err));
      continue;
    }
    impl->patterns.push_back(std::move(compiled));
  }
  if (impl->patterns.empty()) return std::nullopt;
  return MemoryExcludeSet(std::move(impl));
}

// ---- gathering -------------------------------------------------------------------------------

namespace {

// Compares whole components rather than characters, so "/a/bc" doesn't count as lying inside
// "/a/b".
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Where a memory file's candidates may really live: the root as the path was built and as it
// really is.
struct MemoryRoot {
  fs::path built;
  fs::path real;
  std::string_view label;  // "the project", "the home folder"
};

// Canonicalising needs an existing folder; on failure there is no root, and Gatherer::add then
// refuses the non-managed files it can resolve under it.
std::optional<MemoryRoot> memory_root(const fs::path& built, std::string_view label) {
  std::error_code ec;
  fs::path real = fs::canonical(built, ec);
  if (ec) return std::nullopt;
  return MemoryRoot{built, std::move(real), label};
}

// Why a file reached through a link may not go to the model: its real place is outside the
// root, or it is not a plain markdown file (a secret, a key, a dotfile), or it lies in a sensitive
// folder (.git, .ssh, ...; the settings folder itself holds memory files and counts only when a
// sensitive folder lies below it). None for a file that is where its path says.
std::optional<std::string> link_refusal(const fs::path& path, const fs::path& real, const MemoryRoot& root) {
  // Moves the path from the built root onto the real one and compares. With built "/w" and real
  // "/data/w", "/w/AGENTS.md" maps to "/data/w/AGENTS.md"; if that is the real place, no link was
  // followed below the root. A root that is itself a link is therefore no reason to refuse.
  if ((root.real / path.lexically_relative(root.built)).lexically_normal() == real) return std::nullopt;
  if (!starts_with_components(real, root.real)) {
    return fmt::format("skipping memory file {}: it links to {}, outside {}", path.native(), real.native(), root.label);
  }
  fs::path below = real.lexically_relative(root.real);
  // Drops a leading settings folder before the check, so ".pavix/notes/a.md" is classified as
  // "notes/a.md".
  if (!below.empty() && below.begin()->native() == ".pavix") below = below.lexically_relative(".pavix");
  // Name and extension come from the link's target, so a link called AGENTS.md can't pass off
  // another kind of file as markdown.
  const std::string name = real.filename().native();
  const bool markdown = real.extension().native() == ".md" && !name.starts_with(".");
  if (!markdown || permissions::classify_sensitive_path(below.native()) != permissions::SensitivePathKind::kNeither) {
    return fmt::format("skipping memory file {}: it links to a sensitive place ({})", path.native(), real.native());
  }
  return std::nullopt;
}

// Follows links, so a link to a regular file counts; a missing file or an error gives false
// instead of an exception.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Doesn't follow links, so a dangling link still counts as an entry. A plain ".git" file counts as
// well as a folder.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Collects candidates for one load. The seen set is shared by the managed, user and project
// layers, so home and project must be set before files of those layers are added.
struct Gatherer {
  const MemoryExcludeSet* excludes = nullptr;
  std::unordered_set<std::string> seen;
  std::vector<MemoryCandidate> out;
  std::optional<MemoryRoot> home;     // the user's files stay inside it
  std::optional<MemoryRoot> project;  // the project's files stay inside it
  std::vector<std::string>* warnings = nullptr;

  // Applies the excludes, then the duplicate check, then the link check; managed files skip the
  // first and the last. The excludes see the path as built, not the place a link leads to.
  void add(const fs::path& path, MemoryScope scope) {
    if (scope != MemoryScope::kManaged && excludes && excludes->matches(path.native())) {
      TEVRA_DEBUG(log::targets::kMemory, "memory file excluded by [memory].excludes", log::str("path", path.native()));
      return;
    }
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    // Keyed by real path, so if CLAUDE.md links to an AGENTS.md already taken, it is dropped
    // without a warning. When the path can't be resolved, its own text is the key.
    std::string key = ec ? path.native() : canon.native();
    if (seen.contains(key)) return;
    // Only user files are held to the home folder; project and local files share the project root.
    const std::optional<MemoryRoot>& root = scope == MemoryScope::kUser ? home : project;
    if (scope != MemoryScope::kManaged && !ec) {
      std::optional<std::string> refused;
      if (!root) {
        refused = fmt::format("skipping memory file {}: its folder cannot be resolved", path.native());
      } else {
        refused = link_refusal(path, canon, *root);
      }
      if (refused) {
        TEVRA_WARN(log::targets::kMemory, *refused, log::str("path", path.native()));
        if (warnings) warnings->push_back(std::move(*refused));
        return;
      }
    }
    // Recorded only after the checks, so a refused path doesn't block a later path to the same
    // file that passes them.
    seen.insert(std::move(key));
    out.push_back({path, scope});
  }
  void add_if_file(const fs::path& path, MemoryScope scope) {
    if (is_regular(path)) add(path, scope);
  }
  // Takes the ".md" files directly in the folder, without descending. A folder that is missing or
  // can't be opened adds nothing.
  void add_rules(const fs::path& dir, MemoryScope scope) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.extension().native() != ".md") continue;
      if (!is_regular(p)) continue;
      files.push_back(p);
    }
    // Directory order is unspecified, so sorting keeps the prompt stable between runs. The
    // comparison is bytewise, which puts "Z.md" before "a.md".
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& f : files) add(f, scope);
  }
};

}  // namespace

std::vector<MemoryCandidate> load_project_memory(const fs::path& working_dir, const std::optional<fs::path>& home_dir,
                                                 const std::optional<fs::path>& managed_dir,
                                                 const MemoryExcludeSet* excludes, std::vector<std::string>* warnings) {
  Gatherer g;
  g.excludes = excludes;
  g.warnings = warnings;
  // Set before the user files are added, since add would refuse them without a root.
  if (home_dir) g.home = memory_root(*home_dir, "the home folder");
  if (managed_dir) {
    g.add_if_file(*managed_dir / "AGENTS.md", MemoryScope::kManaged);
    g.add_if_file(*managed_dir / "CLAUDE.md", MemoryScope::kManaged);
  }
  if (home_dir) {
    g.add_if_file(*home_dir / ".pavix" / "AGENTS.md", MemoryScope::kUser);
    g.add_if_file(*home_dir / ".pavix" / "CLAUDE.md", MemoryScope::kUser);
    g.add_rules(*home_dir / ".pavix" / "rules", MemoryScope::kUser);
  }
  // The chain runs from the repository root (the nearest folder holding a ".git" entry) down to
  // the working folder.
  std::vector<fs::path> chain;
  {
    std::vector<fs::path> up;
    fs::path cur = working_dir;
    bool found = false;
    while (true) {
      up.push_back(cur);
      if (entry_exists(cur / ".git")) {
        found = true;
        break;
      }
      fs::path parent = cur.parent_path();
      // Stops at the top: the parent of "/" is "/" itself, and the parent of a single relative
      // component is empty.
      if (parent.empty() || parent == cur) break;
      cur = parent;
    }
    if (found) {
      // The walk went upwards, so it is reversed to put the repository root first and the working
      // folder last.
      chain.assign(up.rbegin(), up.rend());
    } else {
      // Outside a repository the parents are ignored, so a stray AGENTS.md higher up isn't picked
      // up.
      chain.push_back(working_dir);
    }
  }
  // The front is the top of the chain, so a link in a subfolder may lead anywhere in the
  // repository that link_refusal accepts. The chain holds at least the working folder here.
  g.project = memory_root(chain.front(), "the project");
  for (const auto& dir : chain) {
    g.add_rules(dir / ".pavix" / "memory", MemoryScope::kProject);
    g.add_if_file(dir / ".pavix" / "AGENTS.md", MemoryScope::kProject);
    g.add_if_file(dir / ".pavix" / "CLAUDE.md", MemoryScope::kProject);
    g.add_if_file(dir / "AGENTS.md", MemoryScope::kProject);
    g.add_if_file(dir / "CLAUDE.md", MemoryScope::kProject);
    g.add_if_file(dir / "AGENTS.local.md", MemoryScope::kLocal);
    g.add_if_file(dir / "CLAUDE.local.md", MemoryScope::kLocal);
  }
  return std::move(g.out);
}

// Passes no warnings list, so refused links are logged but not handed back to the caller.
std::vector<MemoryCandidate> memory_load_default(const fs::path& working_dir, const std::optional<fs::path>& home_dir) {
  return load_project_memory(working_dir, home_dir, std::nullopt, nullptr);
}

// ---- reading ---------------------------------------------------------------------------------

std::expected<MemoryFile, std::string> read_memory_file(const MemoryCandidate& candidate) {
  const fs::path& path = candidate.path;
  auto fail = [&](int err) { return std::unexpected(fmt::format("{}: {}", path.native(), std::strerror(err))); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  // A cut needs the hard limit plus the longest character that can straddle it.
  const std::uint64_t want = kMemoryHardLimit + 3;
  std::string bytes;
  // The whole buffer is reserved up front, 204803 bytes, and shrunk to what was read afterwards.
  bytes.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, bytes.data() + got, want - got);
    if (n < 0) {
      // A signal interrupted the read before it returned data, so it is simply tried again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  // Stopping short of the buffer means the end was reached, so the count read is exact even if the
  // file changed after fstat. With a full buffer the rest is unread and the size has to come from
  // fstat, but never less than what was read.
  std::uint64_t size = got < want ? got : std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), got);

  MemoryFile file;
  file.path = path;
  file.scope = candidate.scope;
  file.bytes = size;
  std::string text = base::utf8_lossy(bytes);
  // Both limits are inclusive: 40960 bytes is still within, 40961 is over the soft limit, and
  // 204801 is truncated.
  if (size <= kMemorySoftLimit) {
    file.content = std::move(text);
    file.size = {MemorySize::Kind::kWithin, size, 0};
  } else if (size <= kMemoryHardLimit) {
    file.content = std::move(text);
    file.size = {MemorySize::Kind::kOverSoft, size, 0};
    TEVRA_WARN(log::targets::kCoreMemory,
               fmt::format("AGENTS.md exceeds soft size limit ({} KiB) — consider splitting", size / 1024),
               log::str("path", path.native()), log::field("bytes", size));
  } else {
    std::string marker = fmt::format("[truncated, file is {} bytes]", size);
    // The marker and its newline are paid for out of the hard limit. For a 204801-byte file the
    // marker takes 33 bytes and the newline one, which leaves 204766 for text.
    std::size_t room = kMemoryHardLimit > marker.size() ? kMemoryHardLimit - marker.size() : 0;
    if (!text.empty() && room > 0) room -= 1;
    std::string content(base::utf8_cut(text, room));
    if (!text.empty()) content += '\n';
    content += marker;
    file.content = std::move(content);
    file.size = {MemorySize::Kind::kTruncated, size, file.content.size()};
    TEVRA_WARN(log::targets::kCoreMemory, "AGENTS.md exceeds hard size limit (200 KiB) — truncating",
               log::str("path", path.native()), log::field("original_bytes", size),
               log::field("kept_bytes", file.content.size()));
    std::string line = fmt::format("warning: {} is {} bytes — truncated to {} bytes (hard limit 200 KiB)\n",
                                   path.native(), size, file.content.size());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return file;
}

// All or nothing: a file that vanishes between gathering and reading fails the whole call, and the
// files already read are discarded.
std::expected<std::vector<MemoryFile>, std::string> memory_files_collect(std::span<const MemoryCandidate> candidates) {
  std::vector<MemoryFile> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    auto f = read_memory_file(c);
    if (!f) return std::unexpected(std::move(f.error()));
    out.push_back(std::move(*f));
  }
  return out;
}

// Absent files are passed over, so a folder with neither gives an empty list and not an error.
std::expected<std::vector<MemoryFile>, std::string> load_memory_files_in_dir(const fs::path& dir) {
  std::vector<MemoryCandidate> c;
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    if (is_regular(dir / name)) c.push_back({dir / name, MemoryScope::kManaged});
  }
  return memory_files_collect(c);
}

bool memory_disabled_by_env_value(std::string_view value) { return base::switch_yes(value); }

std::optional<fs::path> managed_dir_from_env() {
  const char* v = std::getenv("PAVIX_MANAGED_DIR");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::expected<StartupMemory, std::string> load_startup_memory(bool no_memory_option, const fs::path& working_dir,
                                                              const std::optional<fs::path>& home_dir,
                                                              std::span<const std::string> exclude_patterns) {
  StartupMemory out;
  const char* env = std::getenv("TEVRA_DISABLE_MEMORY");
  // Either switch is enough; the environment can't turn memory back on once the option has
  // disabled it.
  out.disabled = no_memory_option || (env != nullptr && memory_disabled_by_env_value(env));
  if (out.disabled) {
    TEVRA_DEBUG(log::targets::kMemory,
                "user/project/local memory disabled via --no-memory or TEVRA_DISABLE_MEMORY; Managed layer still loads "
                "if PAVIX_MANAGED_DIR is set");
    if (auto managed = managed_dir_from_env()) {
      auto files = load_memory_files_in_dir(*managed);
      if (!files) return std::unexpected(std::move(files.error()));
      out.files = std::move(*files);
    }
    return out;
  }
  auto excludes = build_memory_exclude_set(exclude_patterns);
  // The gatherer gets only a pointer to the exclude set, which therefore has to outlive this call.
  // No usable pattern means a null pointer and no filtering.
  auto candidates = load_project_memory(working_dir, home_dir, managed_dir_from_env(), excludes ? &*excludes : nullptr,
                                        &out.warnings);
  auto files = memory_files_collect(candidates);
  if (!files) return std::unexpected(std::move(files.error()));
  out.files = std::move(*files);
  return out;
}

std::expected<std::vector<MemoryFile>, std::string> memory_reload(bool memory_off, const fs::path& working_dir,
                                                                  const std::optional<fs::path>& home_dir) {
  if (memory_off) return std::vector<MemoryFile>{};
  return memory_files_collect(memory_load_default(working_dir, home_dir));
}

// ---- rendering -------------------------------------------------------------------------------

namespace {

// True when the file lies directly in the folder, in its ".pavix" or in its ".pavix/memory". These
// are the places load_project_memory looks in for each chain folder, so a new location there needs
// a case here.
bool owns(const fs::path& folder, const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent == folder) return true;
  if (parent.filename() == ".pavix" && parent.parent_path() == folder) return true;
  if (parent.filename() == "memory" && parent.parent_path().filename() == ".pavix" &&
      parent.parent_path().parent_path() == folder) {
    return true;
  }
  return false;
}

}  // namespace

std::vector<PromptSection> render_memory_sections(const fs::path& working_dir, const std::optional<fs::path>& home_dir,
                                                  std::span<const MemoryFile> files) {
  // The labelling root: the topmost ancestor (working folder included) owning a project or
  // local file.
  std::optional<fs::path> labelling_root;
  {
    std::vector<fs::path> ancestors;
    for (fs::path cur = working_dir;; cur = cur.parent_path()) {
      ancestors.push_back(cur);
      if (cur.parent_path().empty() || cur.parent_path() == cur) break;
    }
    // Walks from the topmost ancestor down and stops at the first owner. It works from the loaded
    // files alone, so a repository root without a memory file isn't found, and a lower folder
    // takes its place.
    for (auto it = ancestors.rbegin(); it != ancestors.rend() && !labelling_root; ++it) {
      for (const auto& f : files) {
        if ((f.scope == MemoryScope::kProject || f.scope == MemoryScope::kLocal) && owns(*it, f.path)) {
          labelling_root = *it;
          break;
        }
      }
    }
  }
  std::vector<PromptSection> out;
  for (const auto& f : files) {
    std::string shown = f.path.native();
    if (starts_with_components(f.path, working_dir)) {
      fs::path rel = f.path.lexically_relative(working_dir);
      // Files below the working folder are shown relative to it: with "/r/a" as working folder,
      // "/r/a/AGENTS.md" appears as "AGENTS.md", while "/r/AGENTS.md" keeps its full path.
      if (!rel.empty() && rel.native() != ".") shown = rel.native();
    }
    std::string_view location;
    if (f.scope == MemoryScope::kUser) {
      location = "家目录";
    } else if (home_dir && starts_with_components(f.path, *home_dir)) {
      // The first matching case wins, so the order of these tests decides the label when a file
      // fits several.
      location = "家目录";
    } else if (owns(working_dir, f.path)) {
      location = f.scope == MemoryScope::kLocal ? "cwd 本地" : "cwd";
    } else if (labelling_root && owns(*labelling_root, f.path)) {
      location = "仓库根";
    } else {
      // What remains includes folders between the labelling root and the working folder: with
      // files in "/r", "/r/a" and "/r/a/b", the last being the working folder and home elsewhere,
      // the one in "/r/a" lands here.
      location = "cwd 上层";
    }
    out.push_back({fmt::format("memory: {}", shown), fmt::format("以下是 {} 的内容（{}，{}）：\n\n{}", shown,
                                                                 memory_scope_label(f.scope), location, f.content)});
  }
  return out;
}

}  // namespace tevra::prompt
