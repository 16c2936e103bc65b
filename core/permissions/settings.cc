#include "core/permissions/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/base/levenshtein.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/permissions/rule.h"

namespace tevra::permissions {
namespace fs = std::filesystem;

std::expected<std::optional<std::string>, SettingsError> read_settings_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(
        SettingsError{SettingsError::Kind::kIo, platform::last_os_error("cannot read " + path.string()).to_string()});
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = platform::last_os_error("cannot read " + path.string());
      ::close(fd);
      return std::unexpected(SettingsError{SettingsError::Kind::kIo, err.to_string()});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

fs::path user_settings_folder(const fs::path& home) { return platform::dir_from_env("TEVRA_HOME", home / ".pavix"); }

SettingsLayerPaths settings_layer_paths(const fs::path& home, const fs::path& project) {
  return SettingsLayerPaths{user_settings_folder(home) / "settings.json", project / ".pavix" / "settings.json",
                            project / ".pavix" / "settings.local.json"};
}

SettingsJson settings_json_default() { return SettingsJson{}; }

json::ReadResult<SettingsJson> settings_json_from_str(std::string_view text) {
  return json::read_json_text<SettingsJson>(text, json::Family::kJsonText);
}

namespace {

struct LoadedFile {
  SettingsJson settings;
  std::optional<std::string> text;  // none for a missing file
};

std::expected<LoadedFile, SettingsError> load_settings_file(const fs::path& path) {
  auto text = read_settings_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return LoadedFile{settings_json_default(), std::nullopt};
  auto parsed = settings_json_from_str(**text);
  if (!parsed) {
    return std::unexpected(
        SettingsError{SettingsError::Kind::kInvalidData,
                      "invalid settings.json at " + path.string() + ": " + parsed.error().to_string()});
  }
  return LoadedFile{std::move(*parsed), std::move(*text)};
}

constexpr std::array<std::string_view, 4> kTopKeys{"hooks", "permissions", "language", "worktree"};
constexpr std::array<std::string_view, 4> kPermissionKeys{"allow", "ask", "deny", "additional_directories"};
constexpr std::array<std::string_view, 1> kWorktreeKeys{"symlink_directories"};
constexpr std::string_view kSchemaKey = "$schema";

// Where the `if` member of a handler in array form stands: after `type` and the kind's members
// (Command, Http, McpTool, Prompt, Agent), then `timeout_ms` and `timeout`.
std::optional<std::size_t> array_if_index(const json::Value& type) {
  constexpr std::array<std::string_view, 5> kKinds{"command", "http", "mcp_tool", "prompt", "agent"};
  constexpr std::array<std::size_t, 5> kIfAt{5, 6, 5, 5, 5};
  if (type.is_string()) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (type.text == kKinds[i]) return kIfAt[i];
    }
  } else if (type.kind == json::Kind::kUInt && type.uint_value < kKinds.size()) {
    return kIfAt[type.uint_value];
  }
  return std::nullopt;
}

class FaultWalk {
 public:
  explicit FaultWalk(FaultScope scope) : scope_(scope) {}
  std::vector<SettingsFault> found;

  void top(const json::Value& v) {
    if (v.is_object()) {
      for (const json::Member& m : v.members) {
        if (m.key == "hooks") {
          hooks(m.value);
        } else if (m.key == "permissions") {
          permissions(m.value);
        } else if (m.key == "worktree") {
          keys_only(m.value, "worktree", kWorktreeKeys);
        } else if (m.key != "language" && m.key != kSchemaKey) {
          unknown(m, "", kTopKeys);
        }
      }
    } else if (v.is_array()) {
      // By position: hooks, permissions, language, worktree.
      if (!v.items.empty()) hooks(v.items[0]);
      if (v.items.size() > 1) permissions(v.items[1]);
      if (v.items.size() > 3) keys_only(v.items[3], "worktree", kWorktreeKeys);
    }
  }

 private:
  void permissions(const json::Value& v) {
    if (v.is_object()) {
      for (const json::Member& m : v.members) {
        if (m.key == "allow" || m.key == "ask" || m.key == "deny") {
          rules(m.value, m.key);
        } else if (m.key != "additional_directories") {
          unknown(m, "permissions", kPermissionKeys);
        }
      }
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < 3 && i < v.items.size(); ++i) rules(v.items[i], kPermissionKeys[i]);
    }
  }

  void rules(const json::Value& list, std::string_view name) {
    // A withheld layer's allow rules never take effect.
    if (scope_ == FaultScope::kNarrowingOnly && name == "allow") return;
    if (!list.is_array()) return;
    for (const json::Value& item : list.items) {
      if (!item.is_string()) continue;
      rule(item, SettingsFault::Kind::kRule, "permissions." + std::string(name));
    }
  }

  void rule(const json::Value& text, SettingsFault::Kind kind, const std::string& place) {
    auto parsed = parse_permission_rule(text.text);
    if (parsed) return;
    found.push_back(SettingsFault{
        kind, "line " + std::to_string(text.begin.line) + ", in `" + place + "`: " + parsed.error().to_string()});
  }

  void hooks(const json::Value& v) {
    if (scope_ == FaultScope::kNarrowingOnly || !v.is_object()) return;
    for (const json::Member& event : v.members) {
      if (!event.value.is_array()) continue;
      for (std::size_t g = 0; g < event.value.items.size(); ++g) {
        const json::Value& group = event.value.items[g];
        const json::Value* handlers = group.is_object()                            ? group.find("hooks")
                                      : group.is_array() && group.items.size() > 1 ? &group.items[1]
                                                                                   : nullptr;
        if (handlers == nullptr || !handlers->is_array()) continue;
        for (std::size_t h = 0; h < handlers->items.size(); ++h) {
          const json::Value& handler = handlers->items[h];
          const json::Value* condition = nullptr;
          if (handler.is_object()) {
            condition = handler.find("if");
          } else if (handler.is_array() && !handler.items.empty()) {
            const auto at = array_if_index(handler.items[0]);
            if (at && *at < handler.items.size()) condition = &handler.items[*at];
          }
          // Blank runs the handler on every call, as the hook format says.
          if (condition == nullptr || !condition->is_string() || base::trim_ws(condition->text).empty()) continue;
          rule(*condition, SettingsFault::Kind::kHookCondition,
               "hooks." + event.key + "[" + std::to_string(g) + "].hooks[" + std::to_string(h) + "].if");
        }
      }
    }
  }

  void keys_only(const json::Value& v, std::string_view table, std::span<const std::string_view> known) {
    if (!v.is_object()) return;
    for (const json::Member& m : v.members) {
      if (std::find(known.begin(), known.end(), m.key) == known.end()) unknown(m, table, known);
    }
  }

  void unknown(const json::Member& m, std::string_view table, std::span<const std::string_view> known) {
    std::string text = "line " + std::to_string(m.key_end.line) + ": unknown key `" + m.key + "`";
    text += table.empty() ? std::string(" at the top level") : " in `" + std::string(table) + "`";
    if (auto near = base::closest_key(m.key, known)) text += " (did you mean `" + *near + "`?)";
    found.push_back(SettingsFault{SettingsFault::Kind::kUnknownKey, std::move(text)});
  }

  FaultScope scope_;
};

// The faults of a text already read as a SettingsJson.
std::vector<SettingsFault> faults_of_settings_text(std::string_view text, FaultScope scope) {
  auto tree = json::parse_json_text(text);
  if (!tree) return {};
  FaultWalk walk(scope);
  walk.top(*tree);
  return std::move(walk.found);
}

}  // namespace

std::vector<SettingsFault> hooks_condition_faults(const hook_config::HooksConfig& hooks) {
  std::vector<SettingsFault> out;
  for (const auto& [event, groups] : hooks.events) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t h = 0; h < groups[g].hooks.size(); ++h) {
        const std::optional<std::string>& condition = hook_config::hook_if_condition(groups[g].hooks[h]);
        if (!condition || base::trim_ws(*condition).empty()) continue;
        auto parsed = parse_permission_rule(*condition);
        if (parsed) continue;
        out.push_back(SettingsFault{SettingsFault::Kind::kHookCondition,
                                    "in `hooks." + event + "[" + std::to_string(g) + "].hooks[" + std::to_string(h) +
                                        "].if`: " + parsed.error().to_string()});
      }
    }
  }
  return out;
}

std::vector<SettingsFault> settings_text_faults(std::string_view text, FaultScope scope) {
  if (!settings_json_from_str(text)) return {};
  return faults_of_settings_text(text, scope);
}

std::expected<SettingsJson, SettingsError> settings_json_load(const fs::path& path) {
  auto loaded = load_settings_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->settings);
}

SettingsJson settings_json_merge(SettingsJson earlier, const SettingsJson& later) {
  earlier.hooks = hook_config::hooks_config_merge(std::move(earlier.hooks), later.hooks);
  earlier.permissions = permissions_config_merge(std::move(earlier.permissions), later.permissions);
  if (later.language) earlier.language = later.language;
  if (later.worktree.symlink_directories) earlier.worktree = later.worktree;
  return earlier;
}

namespace {

bool same_existing_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

bool project_settings_are_users(const fs::path& home, const fs::path& project) {
  const fs::path folder = project / ".pavix";
  return same_existing_file(folder, home / ".pavix") || same_existing_file(folder, user_settings_folder(home));
}

SettingsJson project_layer_in_effect(SettingsJson layer, ProjectGrants grants) {
  if (grants == ProjectGrants::kWithhold) {
    layer.hooks = {};
    layer.permissions.allow.clear();
    layer.permissions.additional_directories.clear();
    return layer;
  }
  for (auto& [event, groups] : layer.hooks.events) {
    for (hook_config::HookMatcherGroup& group : groups) group.from_project = true;
  }
  return layer;
}

namespace {

// How a project layer is taken: as it is when the folder is the user's own, else as it takes
// effect under `grants`.
struct ProjectLayerFilter {
  bool users = false;
  ProjectGrants grants = ProjectGrants::kApply;
  SettingsJson operator()(SettingsJson layer) const {
    return users ? layer : project_layer_in_effect(std::move(layer), grants);
  }
};

}  // namespace

std::expected<SettingsJson, SettingsError> permissions_load_layered_settings(const fs::path& home,
                                                                             const fs::path& project,
                                                                             ProjectGrants grants) {
  SettingsLayerPaths paths = settings_layer_paths(home, project);
  const ProjectLayerFilter in_effect{project_settings_are_users(home, project), grants};
  auto user = settings_json_load(paths.user);
  if (!user) return std::unexpected(std::move(user.error()));
  SettingsJson merged = std::move(*user);
  if (!same_existing_file(paths.user, paths.project)) {
    auto proj = settings_json_load(paths.project);
    if (!proj) return std::unexpected(std::move(proj.error()));
    merged = settings_json_merge(std::move(merged), in_effect(std::move(*proj)));
  }
  auto local = settings_json_load(paths.local);
  if (!local) return std::unexpected(std::move(local.error()));
  return settings_json_merge(std::move(merged), in_effect(std::move(*local)));
}

LayeredSettings load_layered_settings(const fs::path& home, const fs::path& project, ProjectGrants grants) {
  SettingsLayerPaths paths = settings_layer_paths(home, project);
  const ProjectLayerFilter in_effect{project_settings_are_users(home, project), grants};
  LayeredSettings out;
  auto take = [&](const fs::path& path, bool project_layer) {
    auto layer = load_settings_file(path);
    if (!layer) {
      out.failures.push_back("settings.json load failed: " + layer.error().to_string());
      out.failed_paths.push_back(path);
      TEVRA_WARN(log::targets::kPermissions, "settings.json load failed",
                 tevra::log::field("error", layer.error().message));
      return;
    }
    if (layer->text) {
      const bool withheld = project_layer && !in_effect.users && grants == ProjectGrants::kWithhold;
      for (SettingsFault& f :
           faults_of_settings_text(*layer->text, withheld ? FaultScope::kNarrowingOnly : FaultScope::kWhole)) {
        out.faults.push_back(LayeredFault{path, std::move(f)});
      }
    }
    out.merged = settings_json_merge(std::move(out.merged),
                                     project_layer ? in_effect(std::move(layer->settings)) : layer->settings);
  };
  take(paths.user, false);
  if (!same_existing_file(paths.user, paths.project)) take(paths.project, true);
  take(paths.local, true);
  return out;
}

namespace {

std::expected<std::string, std::string> settings_option_read(std::string_view value) {
  std::string_view v = base::trim_ws(value);
  if (v.starts_with("{")) return std::string(v);
  const fs::path path{std::string(v)};
  auto read = read_settings_text(path);
  if (!read) return std::unexpected("--settings: --settings file " + path.string() + ": " + read.error().to_string());
  // Named explicitly, so a missing file is an error rather than "no settings".
  if (!*read) {
    return std::unexpected("--settings: --settings file " + path.string() + ": " +
                           platform::OsError{ENOENT, "cannot read " + path.string()}.to_string());
  }
  return std::move(**read);
}

}  // namespace

std::expected<SettingsJson, std::string> settings_from_option(std::string_view value) {
  auto text = settings_option_read(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = settings_json_from_str(*text);
  if (!parsed) return std::unexpected("--settings: invalid --settings JSON: " + parsed.error().to_string());
  return std::move(*parsed);
}

std::vector<SettingsFault> settings_option_faults(std::string_view value) {
  auto text = settings_option_read(value);
  if (!text) return {};
  return settings_text_faults(*text);
}

ResolvedDirectories resolve_additional_directories(std::span<const std::string> entries, const fs::path& project,
                                                   std::vector<fs::path> existing) {
  ResolvedDirectories out;
  out.directories = std::move(existing);
  for (const std::string& entry : entries) {
    fs::path p(entry);
    if (p.is_relative()) p = project / p;
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (!ec && !fs::is_directory(canonical, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      out.warnings.push_back("skipping additional_directories entry " + entry + ": " + ec.message());
      continue;
    }
    bool seen = false;
    for (const auto& d : out.directories) seen = seen || d == canonical;
    if (!seen) out.directories.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace tevra::permissions
