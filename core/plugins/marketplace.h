// A marketplace: a folder whose `marketplace.json` lists plugins by name with where each comes
// from. Read when a marketplace is added, updated or listed, when a plugin is installed from it,
// and by the dependency lookup of `pavix plugin install`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/plugins/error.h"
#include "core/plugins/manifest.h"
#include "core/plugins/refs.h"
#include "core/plugins/source.h"

namespace tevra::plugins {

struct MarketplaceMetadata {
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<std::string> plugin_root;  // `pluginRoot`
  bool operator==(const MarketplaceMetadata&) const = default;
};

struct MarketplaceEntry {
  std::string name;
  PluginSource source;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<Author> author;
  std::optional<std::string> category;
  std::vector<std::string> keywords;
  bool strict = false;
  DependencyRefs dependencies;
  bool operator==(const MarketplaceEntry&) const = default;
};

struct Marketplace {
  std::string name;
  std::optional<Author> owner;
  std::optional<std::string> description;
  std::optional<MarketplaceMetadata> metadata;
  std::vector<MarketplaceEntry> plugins;
  std::vector<std::string> allow_cross_marketplace_dependencies_on;
  bool operator==(const Marketplace&) const = default;
};

// `.pavix-plugin/marketplace.json`, `.claude-plugin/marketplace.json`, `marketplace.json`: the
// first that is a regular file.
std::optional<fs::path> marketplace_json_path(const fs::path& folder);

// Entries with a blank name are dropped silently.
std::expected<Marketplace, PluginError> read_marketplace(const fs::path& folder);

// The same, and the catalogue's name must also be a valid identifier, since it becomes a folder
// name under `marketplaces`; used for every catalogue that is fetched from elsewhere.
std::expected<Marketplace, PluginError> read_marketplace_named(const fs::path& folder);

const MarketplaceEntry* find_marketplace_entry(const std::vector<MarketplaceEntry>& entries, std::string_view name);

}  // namespace tevra::plugins

namespace tevra::json {

template <>
struct Describe<plugins::MarketplaceMetadata> {
  using T = plugins::MarketplaceMetadata;
  static constexpr std::string_view name = "MarketplaceMetadata";
  static inline const auto fields = std::tuple{field("description", &T::description, omit_if_none),
                                               field("version", &T::version, omit_if_none),
                                               field("pluginRoot", &T::plugin_root, omit_if_none)};
};
template <>
struct Describe<plugins::MarketplaceEntry> {
  using T = plugins::MarketplaceEntry;
  static constexpr std::string_view name = "MarketplaceEntry";
  static inline const auto fields = std::tuple{field("name", &T::name),
                                               field("source", &T::source),
                                               field("description", &T::description, omit_if_none),
                                               field("version", &T::version, omit_if_none),
                                               field("author", &T::author, omit_if_none),
                                               field("category", &T::category, omit_if_none),
                                               field("keywords", &T::keywords, defaulted),
                                               field("strict", &T::strict, defaulted),
                                               field("dependencies", &T::dependencies, defaulted)};
};
template <>
struct Describe<plugins::Marketplace> {
  using T = plugins::Marketplace;
  static constexpr std::string_view name = "Marketplace";
  static inline const auto fields = std::tuple{
      field("name", &T::name),
      field("owner", &T::owner, omit_if_none),
      field("description", &T::description, omit_if_none),
      field("metadata", &T::metadata, omit_if_none),
      field("plugins", &T::plugins, defaulted),
      field("allowCrossMarketplaceDependenciesOn", &T::allow_cross_marketplace_dependencies_on, defaulted)};
};

}  // namespace tevra::json
