#include "core/permissions/protected_files.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/obeyed_files.h"
#include "core/permissions/path_check.h"
#include "core/platform/git_process.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// In a settings folder.
// obeyed_files.json is the record of what they all held (obeyed_record.h).
constexpr std::array<std::string_view, 6> kSettingsRuleNames{
    "settings.json", "settings.local.json", "mcp.json", "config.toml", "trusted_folders.json", "obeyed_files.json"};
// In a project's `.pavix` folder.
constexpr std::array<std::string_view, 3> kProjectRuleNames{"settings.json", "settings.local.json", "mcp.json"};
constexpr std::array<std::string_view, 4> kKeyNames{"secrets.env", "config.toml", ".credentials.json",
                                                    ".credentials.json.lock"};

bool name_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return base::ascii_iequals(n, name); });
}

std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view piece : base::split(path, "/")) {
    if (!piece.empty() && piece != ".") out.push_back(piece);
  }
  return out;
}

// below_folder for absolute paths only: a relative one lies nowhere.
std::optional<std::vector<std::string_view>> below_ci(std::string_view path, std::string_view folder) {
  if (!path.starts_with("/") || !folder.starts_with("/")) return std::nullopt;
  return below_folder(path, folder);
}

// The folders as given (one spelling each): the home's .pavix, TEVRA_HOME, PAVIX_HOME and the
// managed folder, absolute and normalised.
std::vector<std::string> base_folders(bool with_managed) {
  std::vector<std::string> out;
  auto add = [&](const fs::path& folder) {
    if (folder.empty()) return;
    const std::string absolute = folder.is_absolute() ? folder.string() : fs::absolute(folder).string();
    std::string form = platform::normalize_lexically(absolute);
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  };
  if (auto home = platform::home_dir()) add(*home / ".pavix");
  for (const char* variable : {"TEVRA_HOME", "PAVIX_HOME"}) {
    if (auto value = platform::env_nonempty(variable)) add(*value);
  }
  if (with_managed) {
    if (auto managed = platform::env_nonempty("PAVIX_MANAGED_DIR")) add(*managed);
  }
  return out;
}

// One form of a path (normalised, absolute) against the folders.
ProtectedPlace place_of_form(const std::string& form, std::span<const std::string> rule_folders,
                             std::span<const std::string> user_folders) {
  ProtectedPlace worst = ProtectedPlace::kNone;
  auto raise = [&](ProtectedPlace p) { worst = std::max(worst, p); };
  if (settings_place_in(form, form, user_folders) == SettingsPlace::kKeyFile) return ProtectedPlace::kKeyFile;
  for (const std::string& folder : rule_folders) {
    auto rest = below_ci(form, folder);
    if (!rest) continue;
    const bool rule = rest->empty() || (rest->size() == 1 && name_one_of(rest->front(), kSettingsRuleNames)) ||
                      base::ascii_iequals(rest->front(), "plugins") ||
                      (base::ascii_iequals(rest->front(), "projects") &&
                       (rest->size() <= 2 || (rest->size() == 3 && base::ascii_iequals((*rest)[2], "mcp.json"))));
    if (rule) raise(ProtectedPlace::kRuleFile);
  }
  if (settings_place_in(form, form, user_folders) == SettingsPlace::kInside) raise(ProtectedPlace::kSettings);
  const std::vector<std::string_view> parts = parts_of(form);
  if (!parts.empty() && base::ascii_iequals(parts.back(), ".pavix")) raise(ProtectedPlace::kRuleFile);
  if (parts.size() >= 2 && base::ascii_iequals(parts[parts.size() - 2], ".pavix") &&
      name_one_of(parts.back(), kProjectRuleNames)) {
    raise(ProtectedPlace::kRuleFile);
  }
  return worst;
}

bool within_ci(std::string_view path, std::string_view folder) { return below_ci(path, folder).has_value(); }

// More entries than this below a folder are not looked through for another name of a key file:
// the walk counts as meeting one.
constexpr std::size_t kMaxIdentityWalk = 10000;

// The rule file of a settings folder (their plugins' state included) that `path` is under another
// name, if any.
std::optional<std::string> rule_file_by_identity(std::string_view path) {
  const auto id = identity_with_other_names(path);
  if (!id) return std::nullopt;
  for (const std::string& folder : base_folders(true)) {
    std::vector<std::string> files{folder + "/plugins/config.json"};
    for (std::string_view name : kSettingsRuleNames) files.push_back(folder + "/" + std::string(name));
    for (std::string& file : files) {
      if (identity_with_other_names(file) == id) return std::move(file);
    }
  }
  return std::nullopt;
}

// Whether a walk from `folder` meets another name of a key file (`keys`, each with more than one
// name). Only folders on the keys' devices can hold one; a walk too large to look through counts
// as meeting one.
bool meets_key_file_name(const std::string& folder, bool skipping_hidden, std::span<const FileIdentity> keys) {
  auto is_key = [&](const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
    const FileIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return std::find(keys.begin(), keys.end(), id) != keys.end();
  };
  auto on_key_device = [&](const struct stat& st) {
    return std::any_of(keys.begin(), keys.end(),
                       [&](const FileIdentity& k) { return k.device == static_cast<std::uint64_t>(st.st_dev); });
  };
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return is_key(st);
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxIdentityWalk) return true;
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if ((skipping_hidden && it->path().filename().string().starts_with(".")) || !on_key_device(st)) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (is_key(st)) return true;
  }
  return false;
}

std::string local_mcp_key(const fs::path& project) {
  // The local MCP layer's folder name for a project (core/mcp, mcp_local_config_path).
  return base::sha256_hex(base::utf8_lossy(project.string())).substr(0, 16);
}

}  // namespace

std::vector<std::string> rule_file_folders() {
  std::vector<std::string> out;
  for (const std::string& folder : base_folders(true)) {
    for (std::string form : {folder, platform::resolve_links_allow_missing(folder).string()}) {
      if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    }
  }
  return out;
}

namespace {

// Whether `p` lies directly in a settings folder (rule_file_folders()), as written or where its
// links lead.
bool in_settings_folder(const fs::path& p) {
  const std::string parent = p.parent_path().string();
  const std::string real = platform::resolve_links_allow_missing(p).parent_path().string();
  const std::vector<std::string> folders = rule_file_folders();
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return base::ascii_iequals(f, parent) || base::ascii_iequals(f, real);
  });
}

// What the rule file at `p` (normalised) is to pavix, and who changes it.
std::string role_of(const fs::path& p) {
  constexpr std::string_view kOnlyUser = ", which only the user changes";
  const std::string name = p.filename().string();
  auto has_component = [&](std::string_view component) {
    for (const fs::path& part : p.parent_path()) {
      if (part == component) return true;
    }
    return false;
  };
  if (in_settings_folder(p) && base::ascii_iequals(name, "obeyed_files.json")) {
    return "is pavix's record of what the files it obeys held, which each start compares them with; only pavix "
           "writes it";
  }
  if (base::ascii_iequals(name, "config.json") && base::ascii_iequals(p.parent_path().filename().string(), "plugins") &&
      in_settings_folder(p.parent_path())) {
    return "records the plugins the user installed and enabled" + std::string(kOnlyUser);
  }
  // A plugin: below a folder that holds a plugin manifest, or below a settings folder's plugins/.
  bool plugin = has_component("plugins") && has_component(".pavix");
  for (fs::path at = p; !plugin && at.has_relative_path() && at != at.parent_path(); at = at.parent_path()) {
    std::error_code ec;
    plugin = fs::exists(at / ".pavix-plugin", ec) || fs::exists(at / ".claude-plugin", ec);
  }
  if (plugin) {
    return "belongs to a plugin the user enabled (its hooks, MCP servers, skills, agents and programs run as the user's "
           "own)" +
           std::string(kOnlyUser);
  }
  if (base::ascii_iequals(name, "settings.json") || base::ascii_iequals(name, "settings.local.json")) {
    return "holds the user's permission rules and hooks" + std::string(kOnlyUser);
  }
  if (base::ascii_iequals(name, "mcp.json")) return "names the user's MCP servers" + std::string(kOnlyUser);
  if (base::ascii_iequals(name, "trusted_folders.json")) {
    return "records the folders the user trusts" + std::string(kOnlyUser);
  }
  if (has_component("skills") || name == "SKILL.md") return "defines a skill pavix loads" + std::string(kOnlyUser);
  if (has_component("agents")) return "defines an agent pavix loads" + std::string(kOnlyUser);
  const std::string path = p.string();
  for (const std::string& git : platform::own_git_places()) {
    if (git == path || git.starts_with(path + "/")) {
      return "is where pavix finds the git it runs itself in every session" + std::string(kOnlyUser);
    }
  }
  std::error_code ec;
  if (fs::is_directory(p, ec) || name == ".pavix") {
    return "holds files that say what the model may do" + std::string(kOnlyUser);
  }
  return "is a script the user's hooks run" + std::string(kOnlyUser);
}

}  // namespace

std::string rule_file_role(std::string_view path) {
  const std::string written = platform::normalize_lexically(std::string(path));
  // Another name of a settings folder's rule file (a hard link) is said as that file; the same
  // name spelt through a link is that file itself.
  if (auto other = rule_file_by_identity(written);
      other && platform::resolve_links_allow_missing(*other) != platform::resolve_links_allow_missing(written)) {
    return "is another name (a hard link) of `" + *other + "`, a file that " + role_of(*other);
  }
  return role_of(written);
}

ProtectedPlace protected_place(std::string_view path) {
  const std::string written = platform::normalize_lexically(path.substr(0, path.find('\0')));
  if (!written.starts_with("/")) return ProtectedPlace::kNone;
  const std::vector<std::string> rule_folders = rule_file_folders();
  const std::vector<std::string> user_folders = user_settings_folders();
  const std::string real = platform::resolve_links_allow_missing(written).string();
  ProtectedPlace place = std::max(place_of_form(written, rule_folders, user_folders),
                                  place_of_form(platform::normalize_lexically(real), rule_folders, user_folders));
  // A file is what it is under any name: another name of a key or rule file (a hard link) is
  // that file.
  if (place < ProtectedPlace::kKeyFile && key_file_by_identity(written)) return ProtectedPlace::kKeyFile;
  if (place < ProtectedPlace::kRuleFile && rule_file_by_identity(written)) place = ProtectedPlace::kRuleFile;
  // The scripts the hooks run, the plugins' folders, the skill and agent definitions.
  if (place < ProtectedPlace::kRuleFile && (obeyed_place_covers(written) || obeyed_place_covers(real))) {
    place = ProtectedPlace::kRuleFile;
  }
  return place;
}

ProtectedPlace protected_place_in_code(std::string_view text) {
  std::string path(text);
  if (auto home = platform::home_dir()) {
    for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
      if (text == prefix || (text.starts_with(prefix) && text[prefix.size()] == '/')) {
        path = home->string() + std::string(text.substr(prefix.size()));
        break;
      }
    }
  }
  ProtectedPlace worst = path.starts_with("/") ? protected_place(path) : ProtectedPlace::kNone;
  const std::vector<std::string_view> parts = parts_of(path);
  if (!parts.empty() && base::ascii_iequals(parts.back(), ".pavix")) worst = std::max(worst, ProtectedPlace::kRuleFile);
  if (parts.size() >= 2 && base::ascii_iequals(parts[parts.size() - 2], ".pavix")) {
    if (name_one_of(parts.back(), kKeyNames)) return ProtectedPlace::kKeyFile;
    if (name_one_of(parts.back(), kSettingsRuleNames)) worst = std::max(worst, ProtectedPlace::kRuleFile);
  }
  return worst;
}

bool holds_settings_folder(std::string_view folder, bool skipping_hidden) {
  const std::string written = platform::normalize_lexically(folder);
  if (!written.starts_with("/")) return false;
  const std::string real = platform::resolve_links_allow_missing(written).string();
  for (const std::string& f : user_settings_folders()) {
    for (const std::string& form : {written, real}) {
      auto rest = below_ci(f, form);
      if (!rest) continue;
      const bool hidden = std::any_of(rest->begin(), rest->end(),
                                      [](std::string_view part) { return part.starts_with("."); });
      if (!skipping_hidden || !hidden) return true;
    }
  }
  const std::vector<FileIdentity> keys = linked_key_files();
  return !keys.empty() && meets_key_file_name(real, skipping_hidden, keys);
}

std::vector<fs::path> guarded_rule_files(std::span<const fs::path> project_dirs) {
  std::vector<fs::path> out;
  std::vector<std::string> seen_real;
  auto add = [&](const fs::path& file) {
    const std::string written = platform::normalize_lexically(file.string());
    std::string real = platform::resolve_links_allow_missing(written).string();
    if (std::find(seen_real.begin(), seen_real.end(), real) != seen_real.end()) return;
    seen_real.push_back(std::move(real));
    out.emplace_back(written);
  };
  // secrets.env sets every command's environment: what it holds decides what a program runs as
  // much as a hook does. Only the home's is read.
  if (auto home = platform::home_dir()) add(*home / ".pavix" / "secrets.env");
  for (const std::string& folder : base_folders(true)) {
    const fs::path f(folder);
    for (std::string_view name : kSettingsRuleNames) add(f / name);
    add(f / "plugins" / "config.json");
    glob_t matches{};
    const std::string pattern = folder + "/projects/*/mcp.json";
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
      for (std::size_t k = 0; k < matches.gl_pathc && k < 256; ++k) add(matches.gl_pathv[k]);
    }
    ::globfree(&matches);
    for (const fs::path& project : project_dirs) {
      if (project.empty()) continue;
      add(f / "projects" / local_mcp_key(project) / "mcp.json");
      std::error_code ec;
      const fs::path canonical = fs::canonical(project, ec);
      if (!ec && canonical != project) add(f / "projects" / local_mcp_key(canonical) / "mcp.json");
    }
  }
  for (const fs::path& project : project_dirs) {
    if (project.empty() || !project.is_absolute()) continue;
    for (std::string_view name : kProjectRuleNames) add(project / ".pavix" / name);
  }
  // Each form of the other places: a link to a plugin's folder is watched as a link, the folder
  // it leads to as a tree.
  for (fs::path& place : obeyed_places(project_dirs)) {
    if (std::find(out.begin(), out.end(), place) == out.end()) out.push_back(std::move(place));
  }
  return out;
}

std::vector<fs::path> guarded_rule_files_at(std::string_view place, std::span<const fs::path> project_dirs) {
  const std::string written = platform::normalize_lexically(place);
  const std::string real = platform::resolve_links_allow_missing(written).string();
  std::vector<fs::path> out;
  for (fs::path& file : guarded_rule_files(project_dirs)) {
    const std::string f = file.string();
    const std::string f_real = platform::resolve_links_allow_missing(f).string();
    // A place inside a watched folder clears that folder.
    if (within_ci(f, written) || within_ci(f_real, real) || within_ci(f_real, written) || within_ci(f, real) ||
        within_ci(written, f) || within_ci(real, f_real)) {
      out.push_back(std::move(file));
    }
  }
  return out;
}

}  // namespace tevra::permissions
