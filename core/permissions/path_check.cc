/*
 * Decides whether a path, or the paths a shell command line mentions, touch sensitive files, the
 * user's settings folders or places outside the workspace roots. Sensitive names and roots are
 * judged on text alone, component by component, while the settings checks also resolve links and
 * compare file identities. The command-line analysis combines them: each mention is judged as
 * placed and as resolved, sensitivity first, then containment in the roots. Callers of the purely
 * textual checks must resolve links themselves if they need the real location.
 */
#include "core/permissions/path_check.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_mentions.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/subject.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// A walk for links below a folder that meets more entries than this cannot be judged: it counts as
// reaching outside.
constexpr std::size_t kMaxWalkEntries = 10000;

// Compared with the last component only and without regard to ASCII case, so a folder of such a
// name in the middle of a path does not match.
constexpr std::array<std::string_view, 12> kSensitiveFiles{".gitconfig", ".gitmodules",  ".bashrc",     ".bash_profile",
                                                           ".zshrc",     ".zprofile",    ".profile",    ".ripgreprc",
                                                           ".mcp.json",  ".claude.json", ".pavix.json", ".netrc"};
// Compared with every component, so anything below such a folder is sensitive too.
constexpr std::array<std::string_view, 8> kSensitiveFolders{".git",   ".vscode", ".idea", ".claude",
                                                            ".pavix", ".ssh",    ".aws",  ".gnupg"};

// Components as the sensitive-path test sees them: empty pieces and "." dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The pieces are views into the argument, so its text must outlive the result.
  std::vector<std::string_view> out;
  for (std::string_view part : base::split(path, "/")) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// True when root is a prefix of path by whole components: /work/app holds /work/app/x but not
// /work/app2. An empty root list is a prefix of everything.
bool leading_run(const std::vector<std::string_view>& root, const std::vector<std::string_view>& path) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i] != path[i]) return false;
  }
  return true;
}

// The files that hold the user's keys, directly in a settings folder.
constexpr std::array<std::string_view, 4> kKeyFileNames{"secrets.env", "config.toml", ".credentials.json",
                                                        ".credentials.json.lock"};

// Only a key file ends the search early. Being inside one folder is remembered while the rest are
// tried, because settings folders may nest and a later one may hold the path as its key file. A
// relative path is never matched. A key name deeper down, such as sub/config.toml, counts as
// inside only.
SettingsPlace place_against(std::string_view normalised, std::span<const std::string> folders) {
  SettingsPlace worst = SettingsPlace::kElsewhere;
  if (normalised.empty() || normalised.front() != '/') return worst;
  for (const std::string& folder : folders) {
    auto rest = below_folder(normalised, folder);
    if (!rest) continue;
    if (rest->size() == 1 && key_file_name(rest->front())) return SettingsPlace::kKeyFile;
    worst = SettingsPlace::kInside;
  }
  return worst;
}

}  // namespace

// Gives the components left after the folder, compared without ASCII case. An empty list means the
// path is the folder itself, while nullopt means it is not below it, so callers must test the
// optional and not the list. For example, /home/u/.pavix/config.toml against /home/u/.pavix leaves
// one component, config.toml.
std::optional<std::vector<std::string_view>> below_folder(std::string_view path, std::string_view folder) {
  const std::vector<std::string_view> p = components(path);
  const std::vector<std::string_view> f = components(folder);
  if (f.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (!base::ascii_iequals(f[i], p[i])) return std::nullopt;
  }
  return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(f.size()), p.end());
}

// The file test comes first, so .git/.gitconfig is reported as a file, not a folder. Nothing is
// normalised here: a ".." stays in the list and affects the exemption below.
SensitivePathKind classify_sensitive_path(std::string_view path) {
  if (path.empty()) return SensitivePathKind::kNeither;
  std::vector<std::string_view> parts = components(path);
  if (!parts.empty() && parts.back() != "..") {
    for (std::string_view name : kSensitiveFiles) {
      if (base::ascii_iequals(parts.back(), name)) return SensitivePathKind::kFile;
    }
  }
  bool has_parent = false;
  for (std::string_view p : parts) has_parent = has_parent || p == "..";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") continue;
    for (std::string_view name : kSensitiveFolders) {
      if (!base::ascii_iequals(parts[i], name)) continue;
      // Worktrees and sessions below .pavix are ordinary working places, but only when the path
      // has no "..", since .pavix/worktrees/../x leads back into the settings. The exemption
      // covers this one component: .pavix/worktrees/a/.git is still caught by its .git.
      bool exempt = name == ".pavix" && !has_parent && i + 1 < parts.size() &&
                    (base::ascii_iequals(parts[i + 1], "worktrees") || base::ascii_iequals(parts[i + 1], "sessions"));
      if (!exempt) return SensitivePathKind::kFolder;
    }
  }
  return SensitivePathKind::kNeither;
}

// Lists each settings folder both as written and with links resolved, without duplicates, so a
// path can match whichever form it arrives in. The environment is read again on each call, and a
// relative value is made absolute against the current directory.
std::vector<std::string> user_settings_folders() {
  std::vector<std::string> out;
  auto add = [&](const std::filesystem::path& folder) {
    if (folder.empty()) return;
    const std::string absolute = folder.is_absolute() ? folder.string() : std::filesystem::absolute(folder).string();
    for (std::string form :
         {platform::normalize_lexically(absolute), platform::resolve_links_allow_missing(absolute).string()}) {
      if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    }
  };
  if (auto home = platform::home_dir()) add(*home / ".pavix");
  for (const char* variable : {"TEVRA_HOME", "PAVIX_HOME"}) {
    if (auto value = platform::env_nonempty(variable)) add(*value);
  }
  return out;
}

// Takes the stronger verdict of the two spellings, which needs the enumerators to rise from
// elsewhere through inside to key file.
SettingsPlace settings_place_in(std::string_view path, std::string_view real, std::span<const std::string> folders) {
  return std::max(place_against(platform::normalize_lexically(path), folders),
                  place_against(platform::normalize_lexically(real), folders));
}

SettingsPlace settings_place(std::string_view path) {
  // System calls end a path at the first NUL byte, so the text is cut there and the verdict
  // concerns the file that would really be opened.
  const std::string written(path.substr(0, path.find('\0')));
  const SettingsPlace place = settings_place_in(written, platform::resolve_links_allow_missing(written).string(),
                                                user_settings_folders());
  // Text cannot reveal a hard link, so a path not already known as a key file is also compared by
  // device and inode.
  if (place != SettingsPlace::kKeyFile && key_file_by_identity(written)) return SettingsPlace::kKeyFile;
  return place;
}

// Gives an identity only to a regular file with at least two hard links. stat follows symbolic
// links, so the identity is that of the target; a missing or unreadable path gives nullopt.
std::optional<FileIdentity> identity_with_other_names(std::string_view path) {
  const std::string p(path.substr(0, path.find('\0')));
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Collects the key files that have a second name somewhere. The two forms of one settings folder
// lead to the same file, hence the duplicate check.
std::vector<FileIdentity> linked_key_files() {
  std::vector<FileIdentity> out;
  for (const std::string& folder : user_settings_folders()) {
    for (std::string_view name : kKeyFileNames) {
      const auto id = identity_with_other_names(folder + "/" + std::string(name));
      if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
    }
  }
  return out;
}

// Needs an absolute path; a relative one gives false without touching the disk. The link count is
// tested before the key files are gathered, so the common single-name file costs one stat.
bool key_file_by_identity(std::string_view path) {
  if (!path.starts_with("/")) return false;
  // A file with one name is the file of that name alone: no key file's other name.
  const auto id = identity_with_other_names(path);
  if (!id) return false;
  const std::vector<FileIdentity> keys = linked_key_files();
  return std::find(keys.begin(), keys.end(), *id) != keys.end();
}

bool settings_folder_below(std::string_view folder, std::span<const std::string> folders) {
  const std::string normalised = platform::normalize_lexically(folder);
  for (const std::string& f : folders) {
    // Asked both ways: the folder may contain a settings folder, as /home/u contains
    // /home/u/.pavix, or lie inside one.
    if (below_folder(f, normalised) || below_folder(normalised, f)) return true;
  }
  return false;
}

// Works on text without reading the disk, so a ".." after a link removes the link's name and not
// its target's parent. For example, /a/./b/../c becomes /a/c, and /../a becomes /a because nothing
// is left to remove.
std::string normalize_path_lexically(std::string_view path) {
  const bool absolute = path.starts_with("/");
  std::vector<std::string_view> kept;
  for (std::string_view piece : base::split(path, "/")) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  out += base::join(kept, "/");
  return out;
}

// Only joins the text; "." and ".." stay in the result. An empty base returns the path unchanged.
std::string resolve_against_base(std::string_view path, std::string_view base) {
  if (path.starts_with("/")) return std::string(path);
  std::string out(base);
  if (!out.empty() && !out.ends_with("/")) out.push_back('/');
  out.append(path);
  return out;
}

// Compares normalised text with case respected, unlike the settings checks, and does not resolve
// links. An absolute path never lies under a relative root, nor the reverse. The root "/" has no
// components and so holds every absolute path.
bool path_within_roots(std::string_view path, std::string_view working_dir,
                       std::span<const std::string> additional_dirs) {
  const std::string norm = normalize_path_lexically(path);
  const std::vector<std::string_view> parts = components(norm);
  const bool absolute = norm.starts_with("/");
  auto under = [&](std::string_view root) {
    // Must be a named string, because the components compared below are views into it.
    std::string root_norm = normalize_path_lexically(root);
    if (root_norm.starts_with("/") != absolute) return false;
    return leading_run(components(root_norm), parts);
  };
  if (under(working_dir)) return true;
  for (const std::string& dir : additional_dirs) {
    if (under(dir)) return true;
  }
  return false;
}

// A string under "path" wins even when empty; a "path" of another type falls through to
// "file_path". An empty result therefore means either no usable key or an empty value.
std::string tool_input_path(const nlohmann::json& input) {
  if (input.is_object()) {
    auto it = input.find("path");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
    it = input.find("file_path");
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

ShellPathReport analyze_shell_paths(std::string_view command_line, std::string_view working_dir,
                                    std::span<const std::string> additional_dirs) {
  ShellPathReport report;
  // A backslash hides the character after it, so \$(x) sets no flag while $(x) does.
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    if (command_line[i] == '\\') {
      ++i;
      continue;
    }
    if (command_line[i] == '`' ||
        (command_line[i] == '$' && i + 1 < command_line.size() && command_line[i + 1] == '(')) {
      report.has_substitution = true;
    }
  }
  auto add = [](std::vector<std::string>& to, const std::string& word) {
    if (std::find(to.begin(), to.end(), word) == to.end()) to.push_back(word);
  };
  // The roots as written and where they really are: the workspace through a link of its own is
  // still the workspace.
  std::vector<std::string> roots{std::string(working_dir)};
  roots.insert(roots.end(), additional_dirs.begin(), additional_dirs.end());
  const std::size_t written_roots = roots.size();
  // The bound is fixed beforehand because the loop appends to the list it reads.
  for (std::size_t k = 0; k < written_roots; ++k) {
    roots.push_back(platform::resolve_links_allow_missing(platform::normalize_lexically(roots[k])).string());
  }
  auto inside = [&](const std::string& path) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& r) { return path_within_roots(path, r, {}); });
  };
  const std::vector<ShellMention> mentions = shell_mentions(command_line, working_dir);
  std::set<std::string> walked;  // the folders whose links were judged
  bool writes = false;
  for (const ShellMention& m : mentions) {
    // Skipped mentions do not count as writes either, so output sent to /dev/null never sets the
    // flag for a cd with a write.
    if (m.git_stored || m.through_missing || m.place == "/dev/null" || m.source.empty()) continue;
    writes = writes || m.writes;
    if (!m.settled) {
      // A target the line does not settle may be any place, a sensitive one among them, and so may
      // a place whose text ends as a sensitive one does; another such word names a place nobody
      // can tell.
      const bool sensitive_end = classify_sensitive_path(std::string_view(m.place).substr(1)) !=
                                 SensitivePathKind::kNeither;
      if (m.writes || sensitive_end) {
        add(report.sensitive, m.source);
      } else if (!m.code && !m.after_option) {
        add(report.outside_roots, m.source);
      }
      continue;
    }
    // Both the place and its resolved target are judged, so a harmless name that links to a
    // sensitive file is still caught.
    const std::string real = platform::resolve_links_allow_missing(m.place).string();
    const bool sensitive = classify_sensitive_path(m.place) != SensitivePathKind::kNeither ||
                           classify_sensitive_path(real) != SensitivePathKind::kNeither ||
                           (!m.written.empty() && classify_sensitive_path(m.written) != SensitivePathKind::kNeither) ||
                           settings_place(m.place) != SettingsPlace::kElsewhere;
    if (sensitive) {
      add(report.sensitive, m.source);
      // A sensitive mention is listed once, as sensitive, and is not also tested against the
      // roots.
      continue;
    }
    // A write below a folder whose names the line does not show (an archive unpacked, a patch
    // applied): sensitive where the folder holds a repository's own files, a project's settings or
    // the home folder's.
    if (m.writes && m.walks) {
      std::error_code ec;
      const std::string home = platform::home_dir() ? platform::normalize_lexically(platform::home_dir()->string())
                                                    : "";
      // The home folder counts when it is the target or lies below it. "/" needs its own test,
      // since appending a slash gives "//", which no normalised home path starts with.
      const bool holds = std::filesystem::exists(real + "/.git", ec) || std::filesystem::exists(real + "/.pavix", ec) ||
                         settings_place(real) != SettingsPlace::kElsewhere ||
                         (!home.empty() && (home == real || home.starts_with(real + "/") || real == "/"));
      if (holds) add(report.sensitive, m.source);
      if (!inside(real)) add(report.outside_roots, m.source);
      continue;
    }
    // A walk may follow the links it meets: each link below a walked folder of the workspace is
    // judged where it leads, and a folder it leads to inside is walked too. A walk past the bound
    // cannot be judged and counts as outside.
    if (m.walks && !m.code && inside(real)) {
      // Folders still to walk. The iterator does not descend through directory links, so linked
      // folders inside the roots are queued here and walked in turn.
      std::vector<std::string> folders{real};
      std::size_t seen = 0;
      bool outside = false;
      bool reaches_sensitive = false;
      while (!folders.empty() && !outside && !reaches_sensitive) {
        const std::string folder = folders.back();
        folders.pop_back();
        // A folder already walked is passed over, which also ends loops of links that lead back to
        // each other.
        if (!walked.insert(folder).second) continue;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator
                 it(folder, std::filesystem::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
          // The count runs across all folders reached from this mention, not for each one
          // separately.
          if (++seen > kMaxWalkEntries) {
            outside = true;
            break;
          }
          std::error_code entry_ec;
          // Only links can lead out of the walked tree, so ordinary entries are counted and passed
          // by.
          if (!it->is_symlink(entry_ec)) continue;
          const std::string to = platform::resolve_links_allow_missing(it->path().string()).string();
          if (classify_sensitive_path(to) != SensitivePathKind::kNeither ||
              settings_place(to) != SettingsPlace::kElsewhere) {
            reaches_sensitive = true;
            break;
          }
          if (!inside(to)) {
            outside = true;
            break;
          }
          if (std::filesystem::is_directory(to, entry_ec)) folders.push_back(to);
        }
      }
      if (reaches_sensitive) add(report.sensitive, m.source);
      if (outside) add(report.outside_roots, m.source);
      continue;
    }
    // A whole word of a builtin that reads no file (`test -f /x`) still names that path.
    if ((!m.code || m.whole) && !m.after_option && !inside(real) &&
        (m.walks || m.word.starts_with("/") || m.word.starts_with("~") || m.word.find("..") != std::string::npos ||
         platform::normalize_lexically(real) != m.place)) {
      // Being outside is not enough: the word must walk a folder, start with / or ~, contain "..",
      // or lead through a link to another place. A plain word is otherwise left alone.
      add(report.outside_roots, m.source);
    }
  }
  const std::string_view trimmed = base::trim_ws(command_line);
  const bool cd = trimmed.starts_with("cd ") || trimmed.find(" cd ") != std::string_view::npos ||
                  trimmed.find(";cd ") != std::string_view::npos || trimmed.find("&&cd ") != std::string_view::npos;
  // Set only when both occur in one line, since a cd changes the folder that later relative names
  // start from.
  report.cd_with_write = writes && cd;
  return report;
}

// The span views a constant array that lasts for the whole program, so callers may keep it.
std::span<const std::string_view> key_file_names() { return kKeyFileNames; }

// Expects a bare file name, not a path; ASCII case is ignored, so Config.TOML matches.
bool key_file_name(std::string_view name) {
  return std::any_of(kKeyFileNames.begin(), kKeyFileNames.end(),
                     [&](std::string_view key) { return base::ascii_iequals(name, key); });
}

}  // namespace tevra::permissions
