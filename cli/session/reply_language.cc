/*
 * Picks the reply language by trying the sources in order of precedence and stopping at the first
 * that still holds text after trimming, so the settings files are loaded only when the option and
 * the variable give none.
 */
#include "cli/session/reply_language.h"

#include "core/base/utf8.h"
#include "core/permissions/settings.h"

namespace tevra::cli {

namespace {

// Absent and whitespace-only values both become none, while "  German " becomes "German".
std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::trim_ws(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> resolve_language(const std::optional<std::string>& option, const std::filesystem::path& home,
                                            const std::filesystem::path& cwd, const EnvLookup& env) {
  if (auto v = non_blank(option)) return v;
  if (auto v = non_blank(env("PAVIX_LANGUAGE"))) return v;
  auto settings = permissions::permissions_load_layered_settings(home, cwd);
  if (!settings) return std::nullopt;
  return non_blank(settings->language);
}

}  // namespace tevra::cli
