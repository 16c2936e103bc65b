/*
 * Finds and parses a plugin's manifest and turns the paths it declares into real ones. Reading
 * stops at the first failing stage, and each stage has its own kind of error. Both substitution
 * functions share one replacement loop; path resolution builds on the plain one, and the existence
 * check builds on resolution.
 */
#include "core/plugins/manifest.h"

#include <system_error>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/writer.h"
#include "core/skills/text_file.h"

namespace tevra::plugins {
namespace {

constexpr std::string_view kPlaceholders[] = {"${PAVIX_PLUGIN_ROOT}", "$PAVIX_PLUGIN_ROOT", "${CLAUDE_PLUGIN_ROOT}",
                                              "$CLAUDE_PLUGIN_ROOT"};

std::string substitute_with(std::string_view text, std::string_view root_text) {
  std::string out(text);
  for (std::string_view placeholder : kPlaceholders) out = base::replace_all(out, placeholder, root_text);
  return out;
}

}  // namespace

// A folder or other non-file called `plugin.json` is passed over. Once a file is chosen there is
// no fallback: if it is unreadable or malformed, the other one is not tried.
std::optional<fs::path> plugin_manifest_path(const fs::path& root) {
  for (const char* dir : {".pavix-plugin", ".claude-plugin"}) {
    fs::path candidate = root / dir / "plugin.json";
    if (skills::is_regular_file_followed(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<PluginManifest, PluginError> read_plugin_manifest(const fs::path& root) {
  auto path = plugin_manifest_path(root);
  if (!path) return std::unexpected(PluginError::missing_manifest(root));
  auto text = skills::read_regular_text_file(*path);
  if (!text) return std::unexpected(PluginError::io(*path, text.error()));
  auto manifest = json::read_json_text<PluginManifest>(*text);
  if (!manifest) return std::unexpected(PluginError::parse(*path, manifest.error().to_string()));
  // Trimming is only for the test; the name is returned as written.
  if (base::trim_ws(manifest->name).empty()) {
    return std::unexpected(PluginError::invalid(*path, "`name` must not be empty"));
  }
  return std::move(*manifest);
}

std::string substitute_plugin_root(std::string_view text, const fs::path& root) {
  return substitute_with(text, base::utf8_lossy(root.string()));
}

std::string substitute_plugin_root_json(std::string_view text, const fs::path& root) {
  std::string quoted;
  json::append_json_string(quoted, base::utf8_lossy(root.string()));
  // Cuts off the enclosing quotes, since the placeholder already sits inside a JSON string. A root
  // `a"b` is quoted as `"a\"b"` and inserted as `a\"b`.
  return substitute_with(text, std::string_view(quoted).substr(1, quoted.size() - 2));
}

fs::path resolve_plugin_path(const fs::path& root, std::string_view declared) {
  fs::path substituted(substitute_plugin_root(declared, root));
  // Tested after substitution, because a text starting with a placeholder looks relative until the
  // root is filled in.
  if (substituted.is_absolute()) return substituted;
  return root / substituted;
}

std::vector<std::string> path_spec_entries(const PathSpec& spec) {
  if (const auto* one = std::get_if<std::string>(&spec)) return {*one};
  return std::get<std::vector<std::string>>(spec);
}

void validate_manifest_paths(const fs::path& root, std::string_view label, const std::optional<PathSpec>& spec,
                             std::vector<std::string>& problems) {
  if (!spec) return;
  for (const std::string& text : path_spec_entries(*spec)) {
    fs::path resolved = resolve_plugin_path(root, text);
    std::error_code ec;
    // With the error code `exists` does not throw; a path that cannot be checked counts as
    // missing.
    if (!fs::exists(resolved, ec))
      problems.push_back(std::string(label) + " path declared in manifest does not exist: " + resolved.string());
  }
}

}  // namespace tevra::plugins
