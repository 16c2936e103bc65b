/*
 * Turns a batch of permission edits into one read, change and replace of a JSON settings file.
 * Each edit's kind gives a list name and a direction, and the list helpers then work on a document
 * held in memory. The single write comes last, so an edit that fails discards the ones applied
 * before it. Content that cannot be used is reported as kInvalidData, a folder or write failure as
 * kIo, and a read error is passed on as it came.
 */
#include "core/permissions/settings_writer.h"

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace fs = std::filesystem;

namespace {

SettingsError invalid(std::string message) {
  return SettingsError{SettingsError::Kind::kInvalidData, std::move(message)};
}

// The add and remove kinds of a list must map to the same member name, or a removal would look in
// a different list from the one the addition filled.
std::string_view list_of(PermissionEdit::Kind kind) {
  using K = PermissionEdit::Kind;
  switch (kind) {
    case K::kAddAllow:
    case K::kRemoveAllow: return "allow";
    case K::kAddAsk:
    case K::kRemoveAsk: return "ask";
    case K::kAddDeny:
    case K::kRemoveDeny: return "deny";
    case K::kAddDir:
    case K::kRemoveDir: return "additional_directories";
  }
  return "allow";
}

// Whatever is not named here is treated as a removal by apply_permission_edits, so a new adding
// kind has to be listed.
bool is_add(PermissionEdit::Kind kind) {
  using K = PermissionEdit::Kind;
  return kind == K::kAddAllow || kind == K::kAddAsk || kind == K::kAddDeny || kind == K::kAddDir;
}

}  // namespace

fs::path settings_scope_path(SettingsScope scope, const fs::path& home, const fs::path& project) {
  SettingsLayerPaths paths = settings_layer_paths(home, project);
  switch (scope) {
    case SettingsScope::kUser: return paths.user;
    case SettingsScope::kProject: return paths.project;
    case SettingsScope::kLocal: return paths.local;
  }
  return paths.local;
}

std::string_view permission_edit_name(PermissionEdit::Kind kind) {
  using K = PermissionEdit::Kind;
  switch (kind) {
    case K::kAddAllow: return "AddAllow";
    case K::kRemoveAllow: return "RemoveAllow";
    case K::kAddAsk: return "AddAsk";
    case K::kRemoveAsk: return "RemoveAsk";
    case K::kAddDeny: return "AddDeny";
    case K::kRemoveDeny: return "RemoveDeny";
    case K::kAddDir: return "AddDir";
    case K::kRemoveDir: return "RemoveDir";
  }
  return "";
}

std::expected<void, SettingsError> permissions_list_add(nlohmann::json& permissions, std::string_view list,
                                                        std::string_view text) {
  const std::string key(list);
  // Only an absent member is created. One that is present with another type, null included, falls
  // through to the error below instead of being overwritten.
  if (!permissions.contains(key)) permissions[key] = nlohmann::json::array();
  nlohmann::json& arr = permissions[key];
  if (!arr.is_array()) return std::unexpected(invalid("settings.json field `permissions." + key + "` is not an array"));
  for (const auto& e : arr) {
    // The type test has to come first, since get_ref throws on an element that is not a string. A
    // duplicate counts as success.
    if (e.is_string() && e.get_ref<const std::string&>() == text) return {};
  }
  arr.push_back(std::string(text));
  return {};
}

// Unlike adding, this ignores a missing or non-array member, since there is nothing to take out. A
// list that loses its last entry stays as an empty array.
void permissions_list_remove(nlohmann::json& permissions, std::string_view list, std::string_view text) {
  auto it = permissions.find(std::string(list));
  if (it == permissions.end() || !it->is_array()) return;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& e : *it) {
    // Elements that are not strings never match, so they are kept, in their order.
    if (e.is_string() && e.get_ref<const std::string&>() == text) continue;
    kept.push_back(std::move(e));
  }
  *it = std::move(kept);
}

std::expected<void, SettingsError> apply_permission_edits(const fs::path& path, std::span<const PermissionEdit> edits,
                                                          const platform::AtomicWriteOptions& options) {
  // A bare file name has no parent to create. The folder is made before the file is read, so it
  // can remain even when a later step fails.
  if (path.has_parent_path()) {
    auto made = platform::ensure_private_dir(path.parent_path());
    if (!made) return std::unexpected(SettingsError{SettingsError::Kind::kIo, made.error().to_string()});
  }
  auto text = read_settings_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  nlohmann::json doc = nlohmann::json::object();
  // With no text, or only whitespace, the empty object above stands in for the file and parsing is
  // skipped.
  if (*text && !base::trim_ws(**text).empty()) {
    auto parsed = json::parse_json_text(**text, json::Family::kJsonText);
    if (!parsed) {
      return std::unexpected(invalid("invalid settings.json at " + path.string() + ": " + parsed.error().to_string()));
    }
    doc = json::to_nlohmann(*parsed);
    if (!doc.is_object())
      return std::unexpected(invalid("settings.json at " + path.string() + " is not a JSON object"));
  }
  // This happens whatever the edits are, so a batch of removals on a file without the member still
  // writes an empty `permissions` object.
  if (!doc.contains("permissions")) doc["permissions"] = nlohmann::json::object();
  nlohmann::json& permissions = doc["permissions"];
  if (!permissions.is_object()) {
    return std::unexpected(invalid("settings.json at " + path.string() + " has a non-object `permissions` field"));
  }
  for (const PermissionEdit& edit : edits) {
    if (is_add(edit.kind)) {
      auto added = permissions_list_add(permissions, list_of(edit.kind), edit.text);
      if (!added) return added;
    } else {
      permissions_list_remove(permissions, list_of(edit.kind), edit.text);
    }
  }
  std::string out;
  try {
    // Non-ASCII text is written as it is, not escaped, and the replace handler substitutes invalid
    // UTF-8 where the default handler would throw.
    out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(invalid(std::string("failed to serialize settings.json: ") + e.what()));
  }
  out.push_back('\n');
  auto written = platform::atomic_write(path, out, options);
  if (!written) return std::unexpected(SettingsError{SettingsError::Kind::kIo, written.error().to_string()});
  return {};
}

}  // namespace tevra::permissions
