#include "core/permissions/path_check.h"

#include <array>

#include "core/base/strings.h"
#include "core/permissions/bash_split.h"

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

constexpr std::array<PathCommand, 62> kPathCommands{{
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
    {"fd", false},       {"fdfind", false},    {"cp", true},         {"mv", true},
    {"rm", true},        {"rmdir", true},      {"mkdir", true},      {"touch", true},
    {"ln", true},        {"install", true},    {"tar", true},        {"rsync", true},
    {"dd", true},        {"sed", true},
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
    for (const std::string& word : args) {
      if (word.starts_with("-")) continue;
      if (classify_sensitive_path(word) != SensitivePathKind::kNeither) {
        report.sensitive.push_back(word);
        continue;
      }
      std::string resolved = resolve_against_base(word, working_dir);
      if (classify_sensitive_path(resolved) != SensitivePathKind::kNeither) {
        report.sensitive.push_back(word);
        continue;
      }
      // "~" and "$..." are expanded by the shell to places this text cannot see.
      if (word.starts_with("~") || word.find('$') != std::string::npos ||
          !path_within_roots(resolved, working_dir, additional_dirs)) {
        report.outside_roots.push_back(word);
      }
    }
  }
  report.cd_with_write = commands.size() > 1 && any_cd && any_write;
  return report;
}

}  // namespace tevra::permissions
