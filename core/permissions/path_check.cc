#include "core/permissions/path_check.h"

#include <glob.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>

#include "core/base/strings.h"
#include "core/permissions/bash_split.h"
#include "core/platform/model_path.h"

namespace tevra::permissions {
namespace {

constexpr std::array<std::string_view, 12> kSensitiveFiles{
    ".gitconfig", ".gitmodules", ".bashrc",   ".bash_profile", ".zshrc",      ".zprofile",
    ".profile",   ".ripgreprc",  ".mcp.json", ".claude.json",  ".pavix.json", ".netrc"};
constexpr std::array<std::string_view, 8> kSensitiveFolders{".git", ".vscode", ".idea", ".claude",
                                                            ".pavix", ".ssh", ".aws", ".gnupg"};

struct PathCommand {
  std::string_view name;
  bool writes;
};

// Every read-only shell command that takes file operands is here, so the read-only shortcut
// never runs one whose operands were not looked at.
constexpr std::array<PathCommand, 67> kPathCommands{{
    {"cd", false},       {"ls", false},        {"find", false},      {"cat", false},
    {"head", false},     {"tail", false},      {"grep", false},      {"rg", false},
    {"awk", false},      {"sort", false},      {"uniq", false},      {"wc", false},
    {"cut", false},      {"paste", false},     {"column", false},    {"tr", false},
    {"file", false},     {"stat", false},      {"diff", false},      {"base64", false},
    {"strings", false},  {"hexdump", false},   {"od", false},        {"nl", false},
    {"jq", false},       {"sha256sum", false}, {"sha1sum", false},   {"md5sum", false},
    {"tac", false},      {"rev", false},       {"fold", false},      {"expand", false},
    {"unexpand", false}, {"fmt", false},       {"pr", false},        {"numfmt", false},
    {"comm", false},     {"cmp", false},       {"cksum", false},     {"egrep", false},
    {"fgrep", false},    {"readlink", false},  {"realpath", false},  {"basename", false},
    {"dirname", false},  {"du", false},        {"df", false},        {"tree", false},
    {"fd", false},       {"fdfind", false},    {"tsort", false},     {"test", false},
    {"getconf", false},  {"date", false},      {"git", false},       {"cp", true},
    {"mv", true},        {"rm", true},         {"rmdir", true},      {"mkdir", true},
    {"touch", true},     {"ln", true},         {"install", true},    {"tar", true},
    {"rsync", true},     {"dd", true},         {"sed", true},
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
  Roots roots{std::string(working_dir), additional, platform::resolve_links_allow_missing(std::string(working_dir)).string(), {}};
  for (const std::string& dir : additional) {
    roots.real_additional.push_back(platform::resolve_links_allow_missing(resolve_against_base(dir, working_dir)).string());
  }
  return roots;
}

enum class Place { kFine = 0, kOutside = 1, kSensitive = 2 };

// Where one path lies once every link on its way is followed (the real path of its longest
// existing prefix): a link inside the workspace may lead anywhere.
Place judge_real_path(const std::string& path, const Roots& roots) {
  const std::string real = platform::resolve_links_allow_missing(path).string();
  if (real == "/dev/null") return Place::kFine;
  if (classify_sensitive_path(real) != SensitivePathKind::kNeither) return Place::kSensitive;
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
    for (std::size_t k = 0; k < matches.gl_pathc; ++k) place = std::max(place, judge_real_path(matches.gl_pathv[k], roots));
  }
  ::globfree(&matches);
  return place;
}

// One path operand of a shell command. `as_written` also looks at the word's own text (a
// value cut out of an option word is only looked at where it leads).
Place judge_operand(std::string_view word, const Roots& roots, bool as_written) {
  if (word.empty()) return Place::kFine;
  const std::string joined = resolve_against_base(word, roots.working_dir);
  if (as_written && (classify_sensitive_path(word) != SensitivePathKind::kNeither ||
                     classify_sensitive_path(joined) != SensitivePathKind::kNeither)) {
    return Place::kSensitive;
  }
  // "~" and "$..." are expanded by the shell to places this text cannot see.
  if (word.starts_with("~") || word.find('$') != std::string_view::npos) return Place::kOutside;
  Place place = judge_real_path(joined, roots);
  if (word.find_first_of("*?[{") != std::string_view::npos) place = std::max(place, judge_glob(word, roots));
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
        std::filesystem::symlink_status(resolve_against_base(v, working_dir), ec).type() != std::filesystem::file_type::not_found) {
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

}  // namespace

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
                    (base::ascii_iequals(parts[i + 1], "worktrees") ||
                     base::ascii_iequals(parts[i + 1], "sessions"));
      if (!exempt) return SensitivePathKind::kFolder;
    }
  }
  return SensitivePathKind::kNeither;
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
    if (command_line[i] == '`' || (command_line[i] == '$' && i + 1 < command_line.size() && command_line[i + 1] == '(')) {
      report.has_substitution = true;
    }
  }
  std::vector<std::string> commands = bash_split_commands(command_line);
  if (commands.empty()) commands.emplace_back(command_line);
  const Roots roots = real_roots(working_dir, additional_dirs);
  bool any_cd = false;
  bool any_write = false;
  for (const std::string& simple : commands) {
    const std::vector<std::string> all_words = bash_words(simple);
    std::span<const std::string> words = bash_skip_wrappers(all_words);
    if (words.empty()) continue;
    const PathCommand* command = nullptr;
    for (const PathCommand& pc : kPathCommands) {
      if (pc.name == words[0]) command = &pc;
    }
    if (command == nullptr) continue;
    std::span<const std::string> args = words.subspan(1);
    bool writes = command->writes;
    if (command->name == "sed") writes = sed_in_place(args);
    any_write = any_write || writes;
    any_cd = any_cd || command->name == "cd";
    bool has_option = false;
    for (const std::string& a : args) has_option = has_option || a.starts_with("-");
    if (((command->name == "cp" || command->name == "mv" || command->name == "rsync") && has_option) ||
        command->name == "tar" || command->name == "dd") {
      report.unchecked_command = std::string(command->name);
    }
    bool operands_only = false;  // after "--"
    for (const std::string& word : args) {
      Place place = Place::kFine;
      if (operands_only || !word.starts_with("-")) {
        place = judge_operand(word, roots, true);
      } else if (word == "--") {
        operands_only = true;
      } else {
        // A value written into an option word ("--file=x", "-fx") may name a file too.
        for (std::string_view value : attached_values(word, working_dir)) place = std::max(place, judge_operand(value, roots, false));
      }
      if (place == Place::kSensitive) report.sensitive.push_back(word);
      if (place == Place::kOutside) report.outside_roots.push_back(word);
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
      const Place place = judge_links_below(std::move(folders), roots);
      if (place == Place::kSensitive) report.sensitive.push_back(*option);
      if (place == Place::kOutside) report.outside_roots.push_back(*option);
    }
  }
  report.cd_with_write = commands.size() > 1 && any_cd && any_write;
  return report;
}

}  // namespace tevra::permissions
