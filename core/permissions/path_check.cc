#include "core/permissions/path_check.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>

#include "core/base/strings.h"
#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/subject.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

constexpr std::array<std::string_view, 12> kSensitiveFiles{".gitconfig", ".gitmodules",  ".bashrc",     ".bash_profile",
                                                           ".zshrc",     ".zprofile",    ".profile",    ".ripgreprc",
                                                           ".mcp.json",  ".claude.json", ".pavix.json", ".netrc"};
constexpr std::array<std::string_view, 8> kSensitiveFolders{".git",   ".vscode", ".idea", ".claude",
                                                            ".pavix", ".ssh",    ".aws",  ".gnupg"};

struct PathCommand {
  std::string_view name;
  bool writes;
};

// Every read-only shell command that takes file operands is here, so the read-only shortcut
// never runs one whose operands were not looked at.
constexpr std::array<PathCommand, 81> kPathCommands{{
    {"cd", false},        {"ls", false},       {"find", false},     {"cat", false},      {"head", false},
    {"tail", false},      {"grep", false},     {"rg", false},       {"awk", false},      {"sort", false},
    {"uniq", false},      {"wc", false},       {"cut", false},      {"paste", false},    {"column", false},
    {"tr", false},        {"file", false},     {"stat", false},     {"diff", false},     {"base64", false},
    {"strings", false},   {"hexdump", false},  {"od", false},       {"nl", false},       {"jq", false},
    {"sha256sum", false}, {"sha1sum", false},  {"md5sum", false},   {"tac", false},      {"rev", false},
    {"fold", false},      {"expand", false},   {"unexpand", false}, {"fmt", false},      {"pr", false},
    {"numfmt", false},    {"comm", false},     {"cmp", false},      {"cksum", false},    {"egrep", false},
    {"fgrep", false},     {"readlink", false}, {"realpath", false}, {"basename", false}, {"dirname", false},
    {"du", false},        {"df", false},       {"tree", false},     {"fd", false},       {"fdfind", false},
    {"tsort", false},     {"test", false},     {"getconf", false},  {"date", false},     {"git", false},
    {"cp", true},         {"mv", true},        {"rm", true},        {"rmdir", true},     {"mkdir", true},
    {"touch", true},      {"ln", true},        {"install", true},   {"tar", true},       {"rsync", true},
    {"dd", true},         {"sed", true},       {"tee", true},       {"truncate", true},  {"chmod", true},
    {"chown", true},      {"chgrp", true},     {"unlink", true},    {"shred", true},     {"link", true},
    {"mkfifo", true},     {"mknod", true},     {"patch", true},     {"split", true},
}};

// More matches of one glob than this are not looked at one by one: the word counts as outside.
constexpr std::size_t kMaxGlobMatches = 256;
// A walk for links (below) that meets more entries than this cannot be judged: it counts as
// reaching outside.
constexpr std::size_t kMaxWalkEntries = 10000;

// Read commands that follow links while they walk folders, with the options that make them:
// whole words, or a letter in a short-option cluster.
struct LinkFollowing {
  std::string_view command;
  std::string_view words;
  char letter;
};

constexpr std::array<LinkFollowing, 10> kLinkFollowing{{
    {"grep", "--dereference-recursive", 'R'},
    {"egrep", "--dereference-recursive", 'R'},
    {"fgrep", "--dereference-recursive", 'R'},
    {"rg", "--follow", 'L'},
    {"fd", "--follow", 'L'},
    {"fdfind", "--follow", 'L'},
    {"find", "-L -follow", '\0'},
    {"tree", "", 'l'},
    {"du", "--dereference", 'L'},
    {"ls", "--dereference", 'L'},
}};

// Components as the sensitive-path test sees them: empty pieces and "." dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view piece : base::split(path, "/")) {
    if (piece.empty() || piece == ".") continue;
    out.push_back(piece);
  }
  return out;
}

bool leading_run(const std::vector<std::string_view>& root, const std::vector<std::string_view>& path) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i] != path[i]) return false;
  }
  return true;
}

// The working directory and the additional ones, as written and where they really are.
struct Roots {
  std::string working_dir;
  std::span<const std::string> additional;
  std::string real_working_dir;
  std::vector<std::string> real_additional;
};

Roots real_roots(std::string_view working_dir, std::span<const std::string> additional) {
  Roots roots{std::string(working_dir),
              additional,
              platform::resolve_links_allow_missing(std::string(working_dir)).string(),
              {}};
  for (const std::string& dir : additional) {
    roots.real_additional.push_back(
        platform::resolve_links_allow_missing(resolve_against_base(dir, working_dir)).string());
  }
  return roots;
}

enum class Place { kFine = 0, kOutside = 1, kSensitive = 2 };

// Where one path lies once every link on its way is followed (the real path of its longest
// existing prefix): a link inside the workspace may lead anywhere.
Place judge_real_path(const std::string& path, const Roots& roots) {
  const std::string real = platform::resolve_links_allow_missing(path).string();
  if (real == "/dev/null") return Place::kFine;
  if (classify_sensitive_path(real) != SensitivePathKind::kNeither ||
      settings_place(path) != SettingsPlace::kElsewhere) {
    return Place::kSensitive;
  }
  if (path_within_roots(real, roots.working_dir, roots.additional) ||
      path_within_roots(real, roots.real_working_dir, roots.real_additional)) {
    return Place::kFine;
  }
  return Place::kOutside;
}

std::string escape_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The worst place among the files a glob or brace word names, as the shell would expand it.
Place judge_glob(std::string_view word, const Roots& roots) {
  std::string pattern = word.starts_with("/") ? std::string(word)
                                              : escape_glob(roots.working_dir) + "/" + std::string(word);
  glob_t matches{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_BRACE, nullptr, &matches);
  Place place = Place::kFine;
  if (rc == 0 && matches.gl_pathc > kMaxGlobMatches) {
    place = Place::kOutside;
  } else if (rc == 0) {
    for (std::size_t k = 0; k < matches.gl_pathc; ++k)
      place = std::max(place, judge_real_path(matches.gl_pathv[k], roots));
  }
  ::globfree(&matches);
  return place;
}

// `word` with a leading "~", "$HOME" or "${HOME}" replaced by the home folder; nullopt when it
// starts with none of them.
std::optional<std::string> home_prefixed(std::string_view word) {
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    if (word == prefix || (word.starts_with(prefix) && word[prefix.size()] == '/')) {
      return home->string() + std::string(word.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

// One path operand of a shell command: `word` is its text after quote removal, `how` says what
// the shell does to it besides. `as_written` also looks at the word's own text (a value cut out of
// an option word is only looked at where it leads).
Place judge_operand(std::string_view word, const ShellWord& how, const Roots& roots, bool as_written) {
  if (word.empty()) return Place::kFine;
  const std::string joined = resolve_against_base(word, roots.working_dir);
  if (as_written && (classify_sensitive_path(word) != SensitivePathKind::kNeither ||
                     classify_sensitive_path(joined) != SensitivePathKind::kNeither)) {
    return Place::kSensitive;
  }
  // "~" and expansions become, in the shell, places this text cannot see: never inside. One that
  // starts with the home folder may still be seen to be sensitive where it leads.
  if (how.tilde || how.expands) {
    const std::optional<std::string> home = home_prefixed(word);
    if (home && home->find('$') == std::string::npos && judge_real_path(*home, roots) == Place::kSensitive) {
      return Place::kSensitive;
    }
    return Place::kOutside;
  }
  // A brace list names several places, not all of which need exist: never taken as inside.
  if (how.braces) return std::max(Place::kOutside, judge_glob(word, roots));
  Place place = judge_real_path(joined, roots);
  if (how.globs) place = std::max(place, judge_glob(word, roots));
  return place;
}

// The values an option word may carry that could be paths: after "=" in a long option, every
// tail of a short-option cluster after its first letter ("-if/etc/x": "f/etc/x", "/etc/x" ...).
// Only those that look like a path or name something that exists are returned.
std::vector<std::string_view> attached_values(std::string_view word, std::string_view working_dir) {
  std::vector<std::string_view> out;
  auto consider = [&](std::string_view v) {
    if (v.empty() || v.find_first_not_of('/') == std::string_view::npos) return;
    std::error_code ec;
    if (v.find('/') != std::string_view::npos || v.starts_with("~") || v.find('$') != std::string_view::npos ||
        std::filesystem::symlink_status(resolve_against_base(v, working_dir), ec).type() !=
            std::filesystem::file_type::not_found) {
      out.push_back(v);
    }
  };
  if (word.starts_with("--")) {
    const std::size_t eq = word.find('=');
    if (eq != std::string_view::npos) consider(word.substr(eq + 1));
    return out;
  }
  for (std::size_t k = 2; k < word.size(); ++k) consider(word.substr(k));
  return out;
}

// The option word with which `command` follows links while it walks folders, if it has one.
std::optional<std::string> link_following_option(std::string_view command, std::span<const std::string> args) {
  for (const LinkFollowing& f : kLinkFollowing) {
    if (f.command != command) continue;
    const auto words = base::split(f.words, " ");
    for (const std::string& a : args) {
      if (a == "--") break;
      if (std::find(words.begin(), words.end(), a) != words.end()) return a;
      if (f.letter != '\0' && a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find(f.letter, 1) != std::string::npos) {
        return a;
      }
    }
  }
  return std::nullopt;
}

// The worst place a walk that follows links reaches from `folders`: every link met is judged
// where it leads, and a folder it leads to inside the workspace is walked as well.
Place judge_links_below(std::vector<std::string> folders, const Roots& roots) {
  namespace fs = std::filesystem;
  std::set<std::string> walked;
  std::size_t seen = 0;
  Place worst = Place::kFine;
  while (!folders.empty()) {
    const std::string folder = platform::resolve_links_allow_missing(folders.back()).string();
    folders.pop_back();
    if (!walked.insert(folder).second) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (++seen > kMaxWalkEntries) return Place::kOutside;
      std::error_code entry_ec;
      if (!it->is_symlink(entry_ec)) continue;
      const Place place = judge_real_path(it->path().string(), roots);
      worst = std::max(worst, place);
      if (worst == Place::kSensitive) return worst;
      if (place == Place::kFine && fs::is_directory(it->path(), entry_ec)) folders.push_back(it->path().string());
    }
  }
  return worst;
}

bool sed_in_place(std::span<const std::string> args) {
  for (const std::string& w : args) {
    if (w == "--in-place" || w.starts_with("--in-place=")) return true;
    if (w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('i', 1) != std::string::npos) return true;
  }
  return false;
}

// `git config` that changes a setting: the file it writes ("" for the repository's own), or
// nullopt when it only reads.
std::optional<std::string> git_config_write_target(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 10> kReads{"--get",  "--get-all", "--get-regexp", "--get-urlmatch",
                                                           "--list", "-l",        "--get-color",  "--get-colorbool",
                                                           "get",    "list"};
  std::string target;
  std::size_t positional = 0;
  bool writes = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(kReads.begin(), kReads.end(), a) != kReads.end() && (a.starts_with("-") || positional == 0)) {
      return std::nullopt;
    }
    if (a == "--global")
      target = "~/.gitconfig";
    else if (a == "--system")
      target = "/etc/gitconfig";
    else if ((a == "--file" || a == "-f") && i + 1 < args.size())
      target = args[++i];
    else if (a.starts_with("--file="))
      target = a.substr(7);
    else if (a == "--type" || a == "--default" || a == "--comment" || a == "--value")
      ++i;
    else if (!a.starts_with("-"))
      ++positional;
    else if (a != "--local" && a != "--worktree" && !a.starts_with("--type=") && a != "--bool" && a != "--int" &&
             a != "--path" && a != "-z" && a != "--null" && a != "--show-origin" && a != "--show-scope" &&
             a != "--name-only" && a != "--includes" && a != "--no-includes") {
      writes = true;  // --add, --unset, --replace-all, --edit, --rename-section ...
    }
  }
  if (writes || positional >= 2) return target;
  return std::nullopt;
}

ShellWord plain_path_word(std::string text) {
  ShellWord w;
  w.tilde = text.starts_with("~");
  w.shape = text;
  w.text = std::move(text);
  return w;
}

// Where git's global options end (-C dir, -c key=value and the like).
std::size_t git_subcommand_at(std::span<const std::string> args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    const bool takes_next = args[i] == "-C" || args[i] == "-c" || args[i] == "--git-dir" || args[i] == "--work-tree" ||
                            args[i] == "--namespace" || args[i] == "--config-env";
    i += takes_next ? 2 : 1;
  }
  return i;
}

std::vector<std::string> texts_of(std::span<const ShellWord> words) {
  std::vector<std::string> out;
  for (const ShellWord& w : words) out.push_back(w.text);
  return out;
}

// Redirections that write their target, and those that read it; the rest (here-documents,
// descriptor copies) name no file.
enum class Access { kNone, kRead, kWrite };
Access redirection_access(const ShellRedirection& r) {
  const std::string& op = r.op;
  if (op == ">&" || op == "<&") {
    // ">&word" writes a file only when the word is no descriptor.
    if (op == "<&" || all_digits(r.target.text) || r.target.text == "-" || r.target.text.ends_with("-"))
      return Access::kNone;
    return Access::kWrite;
  }
  if (op == "<") return Access::kRead;
  if (op == ">" || op == ">>" || op == ">|" || op == "&>" || op == "&>>" || op == "<>") return Access::kWrite;
  return Access::kNone;
}

// The files that hold the user's keys, directly in a settings folder.
constexpr std::array<std::string_view, 4> kKeyFileNames{"secrets.env", "config.toml", ".credentials.json",
                                                        ".credentials.json.lock"};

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

std::optional<std::vector<std::string_view>> below_folder(std::string_view path, std::string_view folder) {
  const std::vector<std::string_view> p = components(path);
  const std::vector<std::string_view> f = components(folder);
  if (f.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (!base::ascii_iequals(f[i], p[i])) return std::nullopt;
  }
  return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(f.size()), p.end());
}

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
      bool exempt = name == ".pavix" && !has_parent && i + 1 < parts.size() &&
                    (base::ascii_iequals(parts[i + 1], "worktrees") || base::ascii_iequals(parts[i + 1], "sessions"));
      if (!exempt) return SensitivePathKind::kFolder;
    }
  }
  return SensitivePathKind::kNeither;
}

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

SettingsPlace settings_place_in(std::string_view path, std::string_view real, std::span<const std::string> folders) {
  return std::max(place_against(platform::normalize_lexically(path), folders),
                  place_against(platform::normalize_lexically(real), folders));
}

SettingsPlace settings_place(std::string_view path) {
  const std::string written(path.substr(0, path.find('\0')));
  const SettingsPlace place = settings_place_in(written, platform::resolve_links_allow_missing(written).string(),
                                                user_settings_folders());
  if (place != SettingsPlace::kKeyFile && key_file_by_identity(written)) return SettingsPlace::kKeyFile;
  return place;
}

std::optional<FileIdentity> identity_with_other_names(std::string_view path) {
  const std::string p(path.substr(0, path.find('\0')));
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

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
    if (below_folder(f, normalised) || below_folder(normalised, f)) return true;
  }
  return false;
}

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

std::string resolve_against_base(std::string_view path, std::string_view base) {
  if (path.starts_with("/")) return std::string(path);
  std::string out(base);
  if (!out.empty() && !out.ends_with("/")) out.push_back('/');
  out.append(path);
  return out;
}

bool path_within_roots(std::string_view path, std::string_view working_dir,
                       std::span<const std::string> additional_dirs) {
  const std::string norm = normalize_path_lexically(path);
  const std::vector<std::string_view> parts = components(norm);
  const bool absolute = norm.starts_with("/");
  auto under = [&](std::string_view root) {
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
  std::vector<std::string> commands = bash_split_both(command_line);
  if (commands.empty()) commands.emplace_back(command_line);
  const ShellSettling settling(command_line, working_dir);
  const Roots roots = real_roots(working_dir, additional_dirs);
  bool any_cd = false;
  bool any_write = false;
  // A word seen by more than one reading of the line (the line as written, and the commands
  // inside its substitutions) is reported once.
  auto note = [&](const std::string& word, Place place) {
    auto add = [&](std::vector<std::string>& to) {
      if (std::find(to.begin(), to.end(), word) == to.end()) to.push_back(word);
    };
    if (place == Place::kSensitive) add(report.sensitive);
    if (place == Place::kOutside) add(report.outside_roots);
  };
  for (const std::string& simple : commands) {
    const ShellCommandAnalysis analysis = bash_analyze_command(simple, settling);
    for (const ShellRedirection& r : analysis.redirections) {
      const Access access = redirection_access(r);
      if (access == Access::kNone || r.target.text == "/dev/null") continue;
      any_write = any_write || access == Access::kWrite;
      note(r.target.text, judge_operand(r.target.text, r.target, roots, true));
    }
    for (const ShellRun& run : analysis.runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      const std::span<const ShellWord> arg_words = std::span(run.words).subspan(1);
      const std::vector<std::string> args = texts_of(arg_words);
      const PathCommand* command = nullptr;
      for (const PathCommand& pc : kPathCommands) {
        if (pc.name == name) command = &pc;
      }
      if (command == nullptr) {
        // What an unknown program does with a sensitive place it is given, nobody here knows:
        // it may write there.
        bool operands_only = false;
        for (std::size_t k = 0; k < arg_words.size(); ++k) {
          if (!operands_only && args[k] == "--") {
            operands_only = true;
          } else if (operands_only || !args[k].starts_with("-")) {
            if (judge_operand(args[k], arg_words[k], roots, true) == Place::kSensitive)
              note(args[k], Place::kSensitive);
          }
        }
        continue;
      }
      bool writes = command->writes;
      if (command->name == "sed") writes = sed_in_place(args);
      const std::size_t git_sub = command->name == "git" ? git_subcommand_at(args) : 0;
      if (command->name == "git" && git_sub < args.size() && args[git_sub] == "config") {
        if (auto target = git_config_write_target(std::span(args).subspan(git_sub + 1))) {
          writes = true;
          const std::string file = target->empty() ? ".git/config" : *target;
          note(target->empty() ? "git config" : file, judge_operand(file, plain_path_word(file), roots, true));
        }
      }
      any_write = any_write || writes;
      any_cd = any_cd || command->name == "cd";
      bool has_option = false;
      for (const std::string& a : args) has_option = has_option || a.starts_with("-");
      if (((command->name == "cp" || command->name == "mv" || command->name == "rsync") && has_option) ||
          command->name == "tar" || command->name == "dd") {
        report.unchecked_command = std::string(command->name);
      }
      bool operands_only = false;  // after "--"
      for (std::size_t k = 0; k < arg_words.size(); ++k) {
        const std::string& word = args[k];
        Place place = Place::kFine;
        if (command->name == "dd" && word.find('=') != std::string::npos) {
          // if=FILE, of=FILE
          place = judge_operand(word.substr(word.find('=') + 1), arg_words[k], roots, true);
        } else if (operands_only || !word.starts_with("-")) {
          place = judge_operand(word, arg_words[k], roots, true);
        } else if (word == "--") {
          operands_only = true;
        } else {
          // A value written into an option word ("--file=x", "-fx") may name a file too.
          for (std::string_view value : attached_values(word, working_dir)) {
            place = std::max(place, judge_operand(value, arg_words[k], roots, false));
          }
        }
        note(word, place);
      }
      // Following links below its folders, the command reads where they lead.
      if (auto option = link_following_option(command->name, args)) {
        std::vector<std::string> folders;
        for (const std::string& word : args) {
          std::error_code ec;
          const std::string joined = resolve_against_base(word, working_dir);
          if (!word.starts_with("-") && std::filesystem::is_directory(joined, ec)) folders.push_back(joined);
        }
        if (folders.empty()) folders.emplace_back(working_dir);
        note(*option, judge_links_below(std::move(folders), roots));
      }
    }
  }
  report.cd_with_write = commands.size() > 1 && any_cd && any_write;
  return report;
}

std::vector<std::string> shell_read_subjects(std::string_view command_line, std::string_view working_dir) {
  std::vector<std::string> out;
  const std::string unknown(1, kUnknownText);
  auto add = [&](std::string subject) {
    if (!subject.empty() && std::find(out.begin(), out.end(), subject) == out.end()) out.push_back(std::move(subject));
  };
  // What the shell fills in stands as kUnknownText: expansions, brace lists and glob characters.
  auto subject_of = [&](const ShellWord& w, std::string_view text) -> std::string {
    if (w.braces || (w.expands && text != w.text)) return unknown;
    std::string subject = w.expands ? w.shape : relative_to_working_dir(text, working_dir);
    if (!w.globs) return subject;
    std::string out;
    for (std::size_t i = 0; i < subject.size(); ++i) {
      const char c = subject[i];
      if (c == '[') {
        const std::size_t close = subject.find(']', i + 1);
        if (close != std::string::npos) i = close;
      }
      out.push_back(c == '*' || c == '?' || c == '[' ? kUnknownText : c);
    }
    return out;
  };
  auto below = [&](const std::string& subject) { return subject == "." ? unknown : subject + "/" + unknown; };
  const ShellSettling settling(command_line, working_dir);
  for (const std::string& simple : bash_split_both(command_line)) {
    const ShellCommandAnalysis analysis = bash_analyze_command(simple, settling);
    for (const ShellRedirection& r : analysis.redirections) {
      if (redirection_access(r) != Access::kNone && r.target.text != "/dev/null")
        add(subject_of(r.target, r.target.text));
    }
    for (const ShellRun& run : analysis.runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      if (std::none_of(kPathCommands.begin(), kPathCommands.end(),
                       [&](const PathCommand& pc) { return pc.name == name; })) {
        continue;
      }
      const std::span<const ShellWord> arg_words = std::span(run.words).subspan(1);
      const std::vector<std::string> args = texts_of(arg_words);
      bool walks = name == "rg" || name == "fd" || name == "fdfind" || name == "find" || name == "tree" ||
                   (name == "git" && git_subcommand_at(args) < args.size() && args[git_subcommand_at(args)] == "grep");
      if (name == "grep" || name == "egrep" || name == "fgrep") {
        for (const std::string& a : args) {
          if (a == "--") break;
          walks = walks || a == "--recursive" || a == "--dereference-recursive" ||
                  (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of("rR", 1) != std::string::npos);
        }
      }
      bool folder_given = false;
      bool operands_only = false;
      for (std::size_t k = 0; k < arg_words.size(); ++k) {
        std::vector<std::string_view> texts;
        if (!operands_only && args[k] == "--") {
          operands_only = true;
          continue;
        }
        if (operands_only || !args[k].starts_with("-")) {
          texts.push_back(args[k]);
        } else {
          texts = attached_values(args[k], working_dir);
        }
        for (std::string_view text : texts) {
          const std::string subject = subject_of(arg_words[k], text);
          add(subject);
          if (!walks) continue;
          add(below(subject));
          std::error_code ec;
          folder_given = folder_given || std::filesystem::is_directory(resolve_against_base(text, working_dir), ec);
        }
      }
      if (walks && !folder_given) add(unknown);
    }
  }
  return out;
}

bool key_file_name(std::string_view name) {
  return std::any_of(kKeyFileNames.begin(), kKeyFileNames.end(),
                     [&](std::string_view key) { return base::ascii_iequals(name, key); });
}

}  // namespace tevra::permissions
