#include "core/agent/read_paths.h"

#include <cstdlib>
#include <filesystem>

#include "core/agent/permission.h"
#include "core/permissions/path_check.h"
#include "core/permissions/bash_preview.h"
#include "core/permissions/subject.h"
#include "core/platform/model_path.h"
#include "core/tool_traits/tool_traits.h"
#include "core/tools/registry.h"

namespace tevra::agent {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool under(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  std::string r = permissions::normalize_path_lexically(root);
  if (path == r) return true;
  if (r == "/") return path.starts_with("/");
  return path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/';
}

// The resolved form of a path that exists; nullopt otherwise.
std::optional<std::string> resolved(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::string resolved_or_lexical(std::string_view path) {
  auto r = resolved(path);
  return r ? *r : permissions::normalize_path_lexically(path);
}

struct Roots {
  std::string cwd;
  std::vector<std::string> added;
  std::optional<std::string> home;
};

// The part of `absolute`, where links lead, below the open folder that holds it; nullopt when no
// open folder does.
std::optional<std::string> below_open_folder(const std::string& absolute, std::span<const std::string> open_folders) {
  if (open_folders.empty()) return std::nullopt;
  const std::string real = platform::resolve_links_allow_missing(absolute).string();
  for (const std::string& folder : open_folders) {
    if (platform::path_within(real, folder)) return platform::relative_display_path(real, folder);
  }
  return std::nullopt;
}

// The settings-folder rule for a read: the open folders (the loaded skills' own folders, the
// session's side folder) are read like the workspace; their key files never.
permissions::SettingsPlace settings_place_of_read(const std::string& absolute,
                                                  std::span<const std::string> open_folders) {
  const permissions::SettingsPlace place = permissions::settings_place(absolute);
  if (place == permissions::SettingsPlace::kInside && below_open_folder(absolute, open_folders)) {
    return permissions::SettingsPlace::kElsewhere;
  }
  return place;
}

ReadPathVerdict::Kind judge_path(const std::string& absolute, const Roots& roots) {
  // The program's folders in the workspace, and the home's .agents, hold what the model works
  // with. The home's .pavix is the user's settings folder: it is judged on its own (below).
  bool exempt = under(absolute, roots.cwd + "/.pavix") || under(absolute, roots.cwd + "/.agents") ||
                (roots.home && under(absolute, *roots.home + "/.agents"));
  // The exemption is for the program's own working files, never for the keys kept beside them.
  if (exempt && !is_protected_settings_file(absolute)) return ReadPathVerdict::Kind::kFine;
  if (permissions::classify_sensitive_path(absolute) != permissions::SensitivePathKind::kNeither ||
      is_protected_settings_file(absolute)) {
    return ReadPathVerdict::Kind::kSensitive;
  }
  if (!permissions::path_within_roots(absolute, roots.cwd, roots.added)) return ReadPathVerdict::Kind::kOutside;
  return ReadPathVerdict::Kind::kFine;
}

int severity(ReadPathVerdict::Kind k) {
  switch (k) {
    case ReadPathVerdict::Kind::kFine: return 0;
    case ReadPathVerdict::Kind::kOutside: return 1;
    case ReadPathVerdict::Kind::kSensitive: return 2;
    case ReadPathVerdict::Kind::kKeyFile: return 3;
  }
  return 0;
}

bool sensitive_place(const std::string& absolute) {
  return permissions::classify_sensitive_path(absolute) != permissions::SensitivePathKind::kNeither ||
         is_protected_settings_file(absolute) ||
         permissions::settings_place(absolute) != permissions::SettingsPlace::kElsewhere;
}

// The target a write tool's input names, under each path key it gives.
std::vector<std::string> write_target_paths(const nlohmann::json& input) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  for (const char* key : {"path", "file_path"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      out.push_back(it->get<std::string>());
  }
  return out;
}

}  // namespace

// The paths a file tool's input names: what a read-class tool reads, the target of a write tool.
std::vector<std::string> file_tool_paths(std::string_view tool, const nlohmann::json& input) {
  if (tools::tool_traits(tool).writes_files) return write_target_paths(input);
  return tools::read_tool_paths(tool, input);
}

// The first path of a file tool's input that is one of the key files of the user's settings
// folders, in any spelling: no tool reads or writes those, whoever allows it.
std::optional<std::string> key_file_named(std::string_view tool, const nlohmann::json& input, std::string_view cwd) {
  for (const std::string& given : file_tool_paths(tool, input)) {
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(cwd), given).string();
    if (permissions::settings_place(absolute) == permissions::SettingsPlace::kKeyFile) return given;
  }
  return std::nullopt;
}

// Whether a read-class call reads in the user's settings folders outside the folders open to it:
// an allow rule does not cover that, the question does.
bool reads_settings_folder(std::string_view tool, const nlohmann::json& input, std::string_view cwd,
                           std::span<const std::string> open_folders) {
  if (tools::tool_traits(tool).writes_files) return false;
  for (const std::string& given : tools::read_tool_paths(tool, input)) {
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(cwd), given).string();
    if (settings_place_of_read(absolute, open_folders) != permissions::SettingsPlace::kElsewhere) return true;
  }
  return false;
}

// The target is judged as written (resolved as the write tools resolve it, "~" included) and
// where links lead, a dangling link by the path a write through it would create; every path key
// the input gives is judged.
bool write_target_sensitive(const nlohmann::json& input, std::string_view cwd) {
  for (const std::string& path : write_target_paths(input)) {
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(cwd), path).string();
    if (sensitive_place(absolute) || sensitive_place(permissions::resolve_link_target(absolute))) return true;
  }
  return false;
}

// Whether the call may write into a sensitive place (the sensitive names, .git, the settings
// folders): a shell line naming one through any command, wrapper or redirection, a file tool
// through its target.
bool touches_sensitive_place(std::string_view tool, const nlohmann::json& input, std::string_view cwd,
                             std::span<const std::string> added) {
  const tools::ToolTraits& traits = tools::tool_traits(tool);
  if (traits.runs_command()) {
    auto it = input.is_object() ? input.find(traits.command_member) : input.end();
    if (!input.is_object() || it == input.end() || !it->is_string()) return false;
    return permissions::bash_path_validation(it->get_ref<const std::string&>(), cwd, added).kind ==
           permissions::BashRisk::Kind::kSensitive;
  }
  return traits.writes_files && write_target_sensitive(input, cwd);
}

bool is_protected_settings_file(std::string_view absolute_path) {
  std::filesystem::path p(absolute_path);
  const std::string file = p.filename().string();
  const bool credentials = file.starts_with(".credentials.json");  // the file and its lock beside it
  const bool keys = credentials || file == "secrets.env" || file == "config.toml";
  if (!keys) return false;
  const std::string parent = permissions::normalize_path_lexically(p.parent_path().string());
  if (p.parent_path().filename() == ".pavix") return true;
  if (auto home = env_text("TEVRA_HOME"); home && parent == permissions::normalize_path_lexically(*home)) return true;
  if (auto home = env_text("PAVIX_HOME");
      credentials && home && parent == permissions::normalize_path_lexically(*home)) {
    return true;
  }
  return false;
}

ReadPathVerdict check_read_paths(std::span<const std::string> paths, std::string_view working_dir,
                                 std::span<const std::string> added_dirs, std::span<const std::string> open_folders) {
  std::optional<std::string> home = env_text("HOME");
  Roots lexical{permissions::normalize_path_lexically(working_dir), {}, std::nullopt};
  for (const auto& a : added_dirs) {
    lexical.added.push_back(permissions::normalize_path_lexically(permissions::resolve_against_base(a, working_dir)));
  }
  if (home) lexical.home = permissions::normalize_path_lexically(*home);
  std::optional<Roots> real;  // made on first need: it touches the disk

  ReadPathVerdict worst;
  for (const std::string& given : paths) {
    // Resolved as the file tools resolve it, so the check judges the path the tool opens.
    const std::string absolute = platform::resolve_tool_path(std::filesystem::path(working_dir), given).string();
    ReadPathVerdict::Kind kind = ReadPathVerdict::Kind::kFine;
    const permissions::SettingsPlace settings = settings_place_of_read(absolute, open_folders);
    if (settings == permissions::SettingsPlace::kKeyFile) {
      kind = ReadPathVerdict::Kind::kKeyFile;
    } else if (settings == permissions::SettingsPlace::kInside) {
      kind = ReadPathVerdict::Kind::kSensitive;
    } else if (auto below = below_open_folder(absolute, open_folders)) {
      // Read like the workspace: only a sensitive name below the folder holds it back.
      if (permissions::classify_sensitive_path(*below) != permissions::SensitivePathKind::kNeither) {
        kind = ReadPathVerdict::Kind::kSensitive;
      }
    } else {
      kind = judge_path(absolute, lexical);
      std::optional<std::string> target = resolved(absolute);
      if (!target) {
        // A link whose target is missing is judged by where it leads all the same.
        std::string linked = permissions::resolve_link_target(absolute);
        if (linked != absolute) target = std::move(linked);
      }
      if (target) {
        if (!real) {
          real = Roots{resolved_or_lexical(lexical.cwd), {}, std::nullopt};
          for (const auto& a : lexical.added) real->added.push_back(resolved_or_lexical(a));
          if (lexical.home) real->home = resolved_or_lexical(*lexical.home);
        }
        ReadPathVerdict::Kind by_target = judge_path(*target, *real);
        if (severity(by_target) > severity(kind)) kind = by_target;
      }
    }
    if (severity(kind) > severity(worst.kind)) worst = ReadPathVerdict{kind, given};
  }
  return worst;
}

}  // namespace tevra::agent
