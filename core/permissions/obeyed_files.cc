#include "core/permissions/obeyed_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/strings.h"
#include "core/json/json_text.h"
#include "core/permissions/hook_command_files.h"
#include "core/platform/git_process.h"
#include "core/permissions/path_check.h"
#include "core/permissions/settings.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

namespace fs = std::filesystem;

// The skill and agent-definition folders below a project and the home (core/skills skill_roots,
// core/agent_defs agent_definition_roots); the managed folder adds `skills`.
constexpr std::array<std::string_view, 4> kObeyedDefinitionFolders{".pavix/skills", ".agents/skills", ".pavix/agents",
                                                                   ".agents/agents"};

std::mutex g_obeyed_mu;  // guards g_obeyed_sources and g_obeyed_cache; taken alone
ObeyedSources g_obeyed_sources;
bool g_obeyed_sources_set = false;

struct ObeyedCache {
  std::string signature;
  std::vector<fs::path> places;
  std::vector<std::string> anchors;
};
ObeyedCache g_obeyed_cache;

// What the list is made from, so that a change of any of it makes the list again: the projects
// and the identity, size and time of every file it reads.
std::string obeyed_signature_of(std::span<const fs::path> files, std::span<const fs::path> projects) {
  std::string out;
  for (const fs::path& p : projects) out += p.string() + '\n';
  for (const fs::path& f : files) {
    struct stat st {};
    out += f.string();
    if (::stat(f.c_str(), &st) == 0) {
      out += ' ' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) +
             ':' + std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
             std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
    }
    out += '\n';
  }
  return out;
}

// The settings folders: the home's .pavix, TEVRA_HOME, PAVIX_HOME (user_settings_folders, as
// written and where links lead).
std::vector<fs::path> obeyed_settings_folders() {
  std::vector<fs::path> out;
  for (const std::string& f : user_settings_folders()) out.emplace_back(f);
  return out;
}

std::optional<fs::path> obeyed_managed_folder() {
  if (auto managed = platform::env_nonempty("PAVIX_MANAGED_DIR")) return fs::path(*managed);
  return std::nullopt;
}

// The enabled plugins' folders a state file names.
void obeyed_plugin_folders_of(const fs::path& state_file, std::vector<fs::path>& out) {
  struct stat st {};
  if (::stat(state_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (4 << 20)) return;
  std::ifstream in(state_file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse_json_text(text);
  if (!doc || !doc->is_object()) return;
  const json::Value* installed = doc->find("installed");
  if (installed == nullptr || !installed->is_object()) return;
  for (const json::Member& m : installed->members) {
    const json::Value* path = m.value.find("path");
    const json::Value* enabled = m.value.find("enabled");
    if (path == nullptr || !path->is_string() || path->text.empty()) continue;
    if (enabled != nullptr && enabled->kind == json::Kind::kBool && !enabled->boolean) continue;
    out.emplace_back(path->text);
  }
}

ObeyedCache obeyed_make_cache(std::span<const fs::path> projects, std::string signature) {
  ObeyedCache c;
  c.signature = std::move(signature);
  const std::optional<fs::path> home = platform::home_dir();
  const std::vector<fs::path> folders = obeyed_settings_folders();
  const std::optional<fs::path> managed = obeyed_managed_folder();
  auto add = [&](const fs::path& p) {
    if (p.empty()) return;
    const fs::path absolute = p.is_absolute() ? p : fs::absolute(p);
    for (const std::string& form :
         {platform::normalize_lexically(absolute.string()), platform::resolve_links_allow_missing(absolute).string()}) {
      if (std::find(c.places.begin(), c.places.end(), fs::path(form)) == c.places.end()) c.places.emplace_back(form);
    }
  };
  // Hook commands: the user's and the managed layers' run in each project, the project's own there.
  std::vector<fs::path> user_layers;
  for (const fs::path& f : folders) user_layers.push_back(f / "settings.json");
  if (managed) user_layers.push_back(*managed / "settings.json");
  auto hook_scripts = [&](const fs::path& file, const fs::path& project) {
    auto settings = settings_json_load(file);
    if (!settings) return;
    for (const auto& [event, groups] : settings->hooks.events) {
      for (const auto& group : groups) {
        for (const auto& handler : group.hooks) {
          const auto* command = std::get_if<hook_config::CommandHook>(&handler);
          if (command == nullptr) continue;
          fs::path cwd = project;
          if (command->cwd)
            cwd = fs::path(*command->cwd).is_absolute() ? fs::path(*command->cwd) : project / *command->cwd;
          for (const fs::path& script : hook_command_scripts(command->command, cwd, home.value_or(project)))
            add(script);
        }
      }
    }
  };
  for (const fs::path& project : projects) {
    for (const fs::path& layer : user_layers) hook_scripts(layer, project);
    for (const char* name : {"settings.json", "settings.local.json"}) hook_scripts(project / ".pavix" / name, project);
  }
  // pavix's own git runs in every session, found on PATH as a hook's program is.
  for (const std::string& git : platform::own_git_places()) add(git);
  // Plugins: the enabled ones of every state file, and what the start-up took besides.
  for (const fs::path& f : folders) {
    std::vector<fs::path> plugins;
    obeyed_plugin_folders_of(f / "plugins" / "config.json", plugins);
    for (const fs::path& p : plugins) add(p);
  }
  for (const fs::path& p : g_obeyed_sources.plugin_places) add(p);
  // Skills and agent definitions.
  std::vector<fs::path> bases(projects.begin(), projects.end());
  if (home) bases.push_back(*home);
  for (const fs::path& base : bases) {
    for (std::string_view folder : kObeyedDefinitionFolders) add(base / folder);
  }
  if (managed) add(*managed / "skills");
  // What a place belongs to: folders on the way to it below these are part of it.
  for (const fs::path& a : bases) c.anchors.push_back(platform::normalize_lexically(a.string()));
  for (const fs::path& f : folders) c.anchors.push_back(platform::normalize_lexically(f.string()));
  if (managed) c.anchors.push_back(platform::normalize_lexically(managed->string()));
  return c;
}

// The cache for `projects`, made again when anything it was made from changed. Holds g_obeyed_mu.
const ObeyedCache& obeyed_cache_for(std::span<const fs::path> projects) {
  std::vector<fs::path> files;
  for (const fs::path& f : obeyed_settings_folders()) {
    files.push_back(f / "settings.json");
    files.push_back(f / "plugins" / "config.json");
  }
  if (auto managed = obeyed_managed_folder()) files.push_back(*managed / "settings.json");
  for (const fs::path& project : projects) {
    files.push_back(project / ".pavix" / "settings.json");
    files.push_back(project / ".pavix" / "settings.local.json");
  }
  std::string signature = obeyed_signature_of(files, projects);
  for (const fs::path& p : g_obeyed_sources.plugin_places) signature += p.string() + '\n';
  if (const char* path = std::getenv("PATH"); path != nullptr) signature += path;  // where own git is found
  if (signature != g_obeyed_cache.signature) g_obeyed_cache = obeyed_make_cache(projects, std::move(signature));
  return g_obeyed_cache;
}

std::vector<fs::path> obeyed_projects_locked() {
  if (g_obeyed_sources_set && !g_obeyed_sources.projects.empty()) return g_obeyed_sources.projects;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return {cwd};
}

}  // namespace

void set_obeyed_sources(ObeyedSources sources) {
  std::lock_guard lock(g_obeyed_mu);
  for (fs::path& p : sources.projects) p = fs::path(platform::normalize_lexically(fs::absolute(p).string()));
  g_obeyed_sources = std::move(sources);
  g_obeyed_sources_set = true;
  g_obeyed_cache = ObeyedCache{};
}

std::vector<fs::path> obeyed_places(std::span<const fs::path> project_dirs) {
  std::lock_guard lock(g_obeyed_mu);
  std::vector<fs::path> projects;
  for (const fs::path& p : project_dirs) {
    if (p.empty() || !p.is_absolute()) continue;
    fs::path form(platform::normalize_lexically(p.string()));
    if (std::find(projects.begin(), projects.end(), form) == projects.end()) projects.push_back(std::move(form));
  }
  if (projects.empty()) projects = obeyed_projects_locked();
  return obeyed_cache_for(projects).places;
}

bool obeyed_place_covers(std::string_view path) {
  std::lock_guard lock(g_obeyed_mu);
  const ObeyedCache& c = obeyed_cache_for(obeyed_projects_locked());
  const std::string p = platform::normalize_lexically(path);
  for (const fs::path& place : c.places) {
    const std::string s = place.string();
    if (below_folder(p, s)) return true;
    // A folder on the way to the place, below the deepest anchor that holds the place.
    if (!below_folder(s, p)) continue;
    const std::string* anchor = nullptr;
    for (const std::string& a : c.anchors) {
      if (below_folder(s, a) && (anchor == nullptr || a.size() > anchor->size())) anchor = &a;
    }
    if (anchor != nullptr && p.size() > anchor->size() && below_folder(p, *anchor)) return true;
  }
  return false;
}

std::vector<fs::path> hook_command_scripts(std::string_view command, const fs::path& cwd, const fs::path& home) {
  return hook_command_files(command, cwd, home).files;
}

}  // namespace tevra::permissions
