// Where this program keeps and finds things on disk: the home folder, the temp folder, the user
// settings folder, and the environment overrides that move them. Used by the logger, the settings
// loader and every feature that stores state under the user's folders.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/os_error.h"

namespace tevra::platform {

// The value of an environment variable, or nullopt when it is unset OR set to the empty string.
// Overrides such as TEVRA_HOME treat "VAR=" as "not given", so an empty export never moves a
// folder to the current directory.
std::optional<std::string> env_nonempty(const char* name);

// $HOME when set and non-empty, else the password database entry of the real user; nullopt when
// neither gives a folder.
std::optional<std::filesystem::path> home_dir();

// $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_dir();

// The user settings folder: `.pavix` under the home folder; nullopt when there is no home folder.
std::optional<std::filesystem::path> user_settings_dir();

// The folder named by the environment variable `override_var` when it is set and non-empty,
// else `fallback`. Callers decide which variable moves which folder.
std::filesystem::path dir_from_env(const char* override_var, const std::filesystem::path& fallback);

// Creates `path` and any missing parents with mode 0700 (umask aside, folders are made private
// to the user). Existing folders keep their mode.
std::expected<void, OsError> ensure_private_dir(const std::filesystem::path& path);

// A new folder of this user's alone (0700) under temp_dir(), named `prefix` and six random
// characters. The caller removes it.
std::expected<std::filesystem::path, OsError> make_private_temp_dir(std::string_view prefix);

}  // namespace tevra::platform
