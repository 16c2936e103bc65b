// Three small readers of the agent loop: the permission lists of one settings file (when the
// rules are rebuilt with the file each came from), a session-log scan that skips damaged lines
// (replay and expand_output), and a typed folder resolved against a base (/add-dir).
#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string_view>

#include "core/permissions/permissions_config.h"
#include "core/permissions/settings.h"
#include "core/session/record.h"

namespace tevra::prompt {

namespace fs = std::filesystem;

// Missing or blank file: empty lists. A broken one: "invalid settings.json at <path>: <error>".
std::expected<permissions::PermissionsConfig, permissions::SettingsError> load_permission_lists(const fs::path& path);

// The next record that parses; none at the end of the input.
std::optional<session::SessionRecord> session_record_iter_next(std::istream& lines);

// The trimmed text when absolute, else `base` joined with it.
fs::path path_resolve_against(const fs::path& base, std::string_view typed);

}  // namespace tevra::prompt
