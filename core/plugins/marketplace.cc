/*
 * Finds a folder's marketplace catalogue, parses it and looks up entries by name. Both public
 * readers go through `read_catalogue`, which also returns the file's path so that a later check
 * can name it in an error. They differ only in how strict they are about the catalogue's name.
 */
#include "core/plugins/marketplace.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/skills/text_file.h"

namespace tevra::plugins {

std::optional<fs::path> marketplace_json_path(const fs::path& folder) {
  for (fs::path candidate : {folder / ".pavix-plugin" / "marketplace.json",
                             folder / ".claude-plugin" / "marketplace.json", folder / "marketplace.json"}) {
    if (skills::is_regular_file_followed(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

std::expected<std::pair<Marketplace, fs::path>, PluginError> read_catalogue(const fs::path& folder) {
  auto path = marketplace_json_path(folder);
  if (!path) return std::unexpected(PluginError::missing_marketplace(folder));
  auto text = skills::read_regular_text_file(*path);
  if (!text) return std::unexpected(PluginError::io(*path, text.error()));
  auto market = json::read_json_text<Marketplace>(*text);
  if (!market) return std::unexpected(PluginError::parse(*path, market.error().to_string()));
  if (base::trim_ws(market->name).empty()) {
    return std::unexpected(PluginError::invalid(*path, "marketplace `name` must not be empty"));
  }
  // Runs after parsing, so an entry that does not fit the type still fails the whole catalogue. If
  // every name is blank, the result is a valid catalogue without plugins.
  std::erase_if(market->plugins, [](const MarketplaceEntry& e) { return base::trim_ws(e.name).empty(); });
  return std::pair{std::move(*market), *path};
}

}  // namespace

std::expected<Marketplace, PluginError> read_marketplace(const fs::path& folder) {
  auto read = read_catalogue(folder);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->first);
}

std::expected<Marketplace, PluginError> read_marketplace_named(const fs::path& folder) {
  auto read = read_catalogue(folder);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!is_valid_plugin_identifier(read->first.name)) {
    return std::unexpected(PluginError::invalid(read->second, "marketplace `name` must be a valid identifier"));
  }
  return std::move(read->first);
}

// Compares names exactly, and the first of any duplicates wins. The pointer refers into the
// caller's vector, so it must not outlive it or a change that moves its elements; null means no
// match.
const MarketplaceEntry* find_marketplace_entry(const std::vector<MarketplaceEntry>& entries, std::string_view name) {
  for (const MarketplaceEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace tevra::plugins
