// The settings files in their three layers (user, project, local) and their merge: permission
// rule texts, extra workspace folders, hooks, a language preference and worktree options.
// Used by the start-up code, the reload after a settings edit, and the settings writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_config/config.h"
#include "core/json/json.h"
#include "core/permissions/permissions_config.h"
#include "core/permissions/settings_faults.h"

namespace tevra::permissions {

struct WorktreeConfig {
  std::optional<std::vector<std::string>> symlink_directories;
  bool operator==(const WorktreeConfig&) const = default;
};

struct SettingsJson {
  hook_config::HooksConfig hooks;
  PermissionsConfig permissions;
  std::optional<std::string> language;
  WorktreeConfig worktree;
  bool operator==(const SettingsJson&) const = default;
};

struct SettingsError {
  enum class Kind { kIo, kInvalidData };
  Kind kind = Kind::kIo;
  std::string message;
  std::string to_string() const { return message; }
};

struct SettingsLayerPaths {
  std::filesystem::path user;     // user settings folder + "settings.json"
  std::filesystem::path project;  // project + ".pavix/settings.json"
  std::filesystem::path local;    // project + ".pavix/settings.local.json"
};

// $TEVRA_HOME when set and not empty, else `home`/.pavix.
std::filesystem::path user_settings_folder(const std::filesystem::path& home);
SettingsLayerPaths settings_layer_paths(const std::filesystem::path& home, const std::filesystem::path& project);

SettingsJson settings_json_default();
// The whole text of one settings file (a leading UTF-8 byte-order mark skipped); errors are the
// reader's, with line and column.
json::ReadResult<SettingsJson> settings_json_from_str(std::string_view text);
// A missing file reads as the defaults; a broken one is "invalid settings.json at <path>: ...".
std::expected<SettingsJson, SettingsError> settings_json_load(const std::filesystem::path& path);

// `later` over `earlier`: hooks and permission lists appended, language and worktree replaced
// when `later` has them.
SettingsJson settings_json_merge(SettingsJson earlier, const SettingsJson& later);

// Whether the project's own layers (its .pavix/settings.json and settings.local.json) may widen
// the agent's reach with hooks, allow rules and extra folders. Deny and ask rules only narrow it
// and apply either way, as do the language and worktree preferences.
enum class ProjectGrants : std::uint8_t { kApply, kWithhold };

// The project's .pavix folder is the user's own (the program runs in the home folder): its files
// are the user's, not something a repository brought.
bool project_settings_are_users(const std::filesystem::path& home, const std::filesystem::path& project);

// One of the project's own layers as it takes effect: its hook groups marked `from_project`, or
// with kWithhold without its hooks, allow rules and extra folders.
SettingsJson project_layer_in_effect(SettingsJson layer, ProjectGrants grants);

// The three layers merged, or the first layer's error. When the project file is the user file
// (the program runs in the home folder), it is read once. The project's layers count as the
// user's when project_settings_are_users; else they pass project_layer_in_effect.
std::expected<SettingsJson, SettingsError> permissions_load_layered_settings(
    const std::filesystem::path& home, const std::filesystem::path& project,
    ProjectGrants grants = ProjectGrants::kApply);

struct LayeredFault {
  std::filesystem::path path;
  SettingsFault fault;
};

struct LayeredSettings {
  SettingsJson merged;                              // the layers that loaded
  std::vector<std::string> failures;                // "settings.json load failed: <error>" per layer that did not
  std::vector<std::filesystem::path> failed_paths;  // the files of `failures`, in the same order
  std::vector<LayeredFault> faults;                 // of the layers that loaded, layer by layer
};
// Every layer that loads is kept, so a broken file cannot take the other layers' deny rules with
// it; the failures go to choose_permission_rule_set, which then holds back the allow rules.
LayeredSettings load_layered_settings(const std::filesystem::path& home, const std::filesystem::path& project,
                                      ProjectGrants grants = ProjectGrants::kApply, const FaultContext& context = {});

// The `--settings` option: inline JSON when the trimmed value starts with "{", else a file path.
// Errors are the start-up texts: "--settings: --settings file <path>: <error>" or
// "--settings: invalid --settings JSON: <reader's message>".
std::expected<SettingsJson, std::string> settings_from_option(std::string_view value);

// The faults of the option's settings (settings_text_faults); none when it cannot be read (the
// start stops on that with settings_from_option's error).
std::vector<SettingsFault> settings_option_faults(std::string_view value, const FaultContext& context = {});

struct ResolvedDirectories {
  std::vector<std::filesystem::path> directories;  // `existing` first, then new ones
  std::vector<std::string> warnings;               // "skipping additional_directories entry ..."
};
// Each entry joined onto the project when relative and made canonical; entries that do not
// resolve to a folder are skipped with a warning, ones already present are not added again.
ResolvedDirectories resolve_additional_directories(std::span<const std::string> entries,
                                                   const std::filesystem::path& project,
                                                   std::vector<std::filesystem::path> existing = {});

// The whole file as text (past a leading UTF-8 byte-order mark); nullopt when it does not exist.
std::expected<std::optional<std::string>, SettingsError> read_settings_text(const std::filesystem::path& path);

}  // namespace tevra::permissions

namespace tevra::json {

template <>
struct Describe<permissions::PermissionsConfig> {
  using T = permissions::PermissionsConfig;
  static constexpr std::string_view name = "PermissionsConfig";
  static inline const auto fields = std::tuple{field("allow", &T::allow, defaulted), field("ask", &T::ask, defaulted),
                                               field("deny", &T::deny, defaulted),
                                               field("additional_directories", &T::additional_directories, defaulted)};
};

template <>
struct Describe<permissions::WorktreeConfig> {
  using T = permissions::WorktreeConfig;
  static constexpr std::string_view name = "WorktreeConfig";
  static inline const auto fields = std::tuple{field("symlink_directories", &T::symlink_directories, omit_if_none)};
};

template <>
struct Describe<permissions::SettingsJson> {
  using T = permissions::SettingsJson;
  static constexpr std::string_view name = "SettingsJson";
  static inline const auto fields = std::tuple{
      field("hooks", &T::hooks, defaulted), field("permissions", &T::permissions, defaulted),
      field("language", &T::language, omit_if_none), field("worktree", &T::worktree, defaulted)};
};

}  // namespace tevra::json
