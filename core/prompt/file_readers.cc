/*
 * Turns outside text into typed values, with a different answer to bad input in each case:
 * settings report an error, damaged log lines are passed over, and a typed path is only trimmed
 * and joined, without touching the disk.
 */
#include "core/prompt/file_readers.h"

#include <string>

#include "core/base/strings.h"
#include "core/base/utf8.h"

namespace tevra::prompt {

std::expected<permissions::PermissionsConfig, permissions::SettingsError> load_permission_lists(const fs::path& path) {
  using permissions::SettingsError;
  auto text = permissions::read_settings_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || base::trim_ws(**text).empty()) return permissions::PermissionsConfig{};
  // Checked before parsing so that bad bytes get their own message, which does not name the path.
  if (!base::utf8_is_valid(**text)) {
    return std::unexpected(SettingsError{SettingsError::Kind::kInvalidData, "stream did not contain valid UTF-8"});
  }
  auto parsed = permissions::settings_json_from_str(**text);
  if (!parsed) {
    return std::unexpected(
        SettingsError{SettingsError::Kind::kInvalidData,
                      "invalid settings.json at " + path.string() + ": " + parsed.error().to_string()});
  }
  return std::move(parsed->permissions);
}

std::optional<session::SessionRecord> session_record_iter_next(std::istream& lines) {
  std::string line;
  // The stream position is the only state, so repeated calls walk the log once from front to back.
  while (std::getline(lines, line)) {
    auto rec = session::session_record_parse_line(line);
    if (rec) return std::move(*rec);
  }
  return std::nullopt;
}

fs::path path_resolve_against(const fs::path& base, std::string_view typed) {
  const fs::path p(std::string(base::trim_ws(typed)));
  return p.is_absolute() ? p : base / p;
}

}  // namespace tevra::prompt
