// Changes to the permission lists of one settings file, as the permissions view asks for them:
// the file is read, the lists edited, and the whole document replaced atomically, keeping every
// other member. Used by the agent loop, which then reloads the layers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/permissions/settings.h"
#include "core/platform/atomic_write.h"
#include "core/protocol/permission_types.h"

namespace tevra::permissions {

using protocol::PermissionEdit;

enum class SettingsScope : std::uint8_t { kUser, kProject, kLocal };

// The file of a scope, as the layered loader finds it.
std::filesystem::path settings_scope_path(SettingsScope scope, const std::filesystem::path& home,
                                          const std::filesystem::path& project);

// "AddAllow", "RemoveDir", ...
std::string_view permission_edit_name(PermissionEdit::Kind kind);

// Applies the edits in order and rewrites the file (pretty JSON, two-space indent, keys sorted,
// final line feed). On any error nothing is written. `options` is for tests.
std::expected<void, SettingsError> apply_permission_edits(const std::filesystem::path& path,
                                                          std::span<const PermissionEdit> edits,
                                                          const platform::AtomicWriteOptions& options = {});

// Appends `text` to the list `list` of a `permissions` object unless a string equal to it is
// there; the list is created when missing. Fails when the member is not an array.
std::expected<void, SettingsError> permissions_list_add(nlohmann::json& permissions, std::string_view list,
                                                        std::string_view text);
// Removes every string equal to `text` from the list, when it is an array.
void permissions_list_remove(nlohmann::json& permissions, std::string_view list, std::string_view text);

}  // namespace tevra::permissions
