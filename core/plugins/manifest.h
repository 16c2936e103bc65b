// A plugin's manifest, `.pavix-plugin/plugin.json` (else `.claude-plugin/plugin.json`): its
// name, descriptive fields, dependencies and where its components lie; the plugin-root
// placeholders; and the paths a manifest declares. Read by the loader, discovery, start-up's
// dependency check and `pavix plugin`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/plugins/error.h"
#include "core/plugins/refs.h"

namespace tevra::plugins {

namespace fs = std::filesystem;

struct AuthorDetailed {
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> url;
  bool operator==(const AuthorDetailed&) const = default;
};
// A name alone, or the detailed form.
struct Author : std::variant<std::string, AuthorDetailed> {
  using variant::variant;
  bool operator==(const Author&) const = default;
};

// One path, or several in order.
struct PathSpec : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
  bool operator==(const PathSpec&) const = default;
};

struct PluginManifest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<Author> author;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  std::vector<std::string> keywords;
  DependencyRefs dependencies;
  std::optional<PathSpec> commands;
  std::optional<PathSpec> agents;
  std::optional<PathSpec> skills;
  std::optional<PathSpec> hooks;
  std::optional<nlohmann::json> mcp_servers;  // a path text, or the configuration itself
  std::optional<nlohmann::json> lsp;          // carried; only warned about
  bool operator==(const PluginManifest&) const = default;
};

// `<root>/.pavix-plugin/plugin.json` when it is a regular file, else the `.claude-plugin` one.
std::optional<fs::path> plugin_manifest_path(const fs::path& root);

std::expected<PluginManifest, PluginError> read_plugin_manifest(const fs::path& root);

// The root as text (invalid UTF-8 replaced) put in place of ${PAVIX_PLUGIN_ROOT},
// $PAVIX_PLUGIN_ROOT, ${CLAUDE_PLUGIN_ROOT} and $CLAUDE_PLUGIN_ROOT, in that order.
std::string substitute_plugin_root(std::string_view text, const fs::path& root);
// The same with the root escaped as the inside of a JSON string, for hooks files and MCP texts
// that are parsed afterwards: a root holding a quote or a backslash stays the same path.
std::string substitute_plugin_root_json(std::string_view text, const fs::path& root);

// Placeholders substituted; an absolute result as it is, else joined to the root. Not normalised.
fs::path resolve_plugin_path(const fs::path& root, std::string_view declared);

std::vector<std::string> path_spec_entries(const PathSpec& spec);

// Appends "{label} path declared in manifest does not exist: {path}" per missing declared path.
void validate_manifest_paths(const fs::path& root, std::string_view label, const std::optional<PathSpec>& spec,
                             std::vector<std::string>& problems);

}  // namespace tevra::plugins

namespace tevra::json {

template <>
struct Describe<plugins::AuthorDetailed> {
  using T = plugins::AuthorDetailed;
  static constexpr std::string_view name = "Detailed";
  static inline const auto fields = std::tuple{field("name", &T::name), field("email", &T::email, omit_if_none),
                                               field("url", &T::url, omit_if_none)};
};
template <>
struct Describe<plugins::Author> {
  static constexpr std::string_view name = "Author";
  static constexpr Tagging tagging = Tagging::kUntagged;
};
template <>
struct Describe<plugins::PathSpec> {
  static constexpr std::string_view name = "PathSpec";
  static constexpr Tagging tagging = Tagging::kUntagged;
};
template <>
struct Describe<plugins::PluginManifest> {
  using T = plugins::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static inline const auto fields = std::tuple{field("name", &T::name),
                                               field("description", &T::description, omit_if_none),
                                               field("version", &T::version, omit_if_none),
                                               field("author", &T::author, omit_if_none),
                                               field("homepage", &T::homepage, omit_if_none),
                                               field("repository", &T::repository, omit_if_none),
                                               field("license", &T::license, omit_if_none),
                                               field("keywords", &T::keywords, defaulted),
                                               field("dependencies", &T::dependencies, defaulted),
                                               field("commands", &T::commands, omit_if_none),
                                               field("agents", &T::agents, omit_if_none),
                                               field("skills", &T::skills, omit_if_none),
                                               field("hooks", &T::hooks, omit_if_none),
                                               field("mcpServers", &T::mcp_servers, omit_if_none),
                                               field("lsp", &T::lsp, omit_if_none)};
};

}  // namespace tevra::json
