// Where a plugin's or a marketplace's files come from (a path, or a github / url / git-subdir /
// npm / local specification), and the two folder operations that put fetched content in place:
// dropping an archive's single top folder, and replacing a folder by a fresh copy.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/json/json.h"
#include "core/plugins/error.h"

namespace tevra::plugins {

namespace fs = std::filesystem;

struct GithubSource {
  std::string repo;
  std::optional<std::string> ref;
  std::optional<std::string> sha;
  bool operator==(const GithubSource&) const = default;
};
struct UrlSource {
  std::string url;
  std::optional<std::string> ref;
  std::optional<std::string> sha;
  bool operator==(const UrlSource&) const = default;
};
struct GitSubdirSource {
  std::string url;
  std::string path;
  std::optional<std::string> ref;
  std::optional<std::string> sha;
  bool operator==(const GitSubdirSource&) const = default;
};
struct NpmSource {
  std::string package;
  std::optional<std::string> version;
  std::optional<std::string> registry;
  bool operator==(const NpmSource&) const = default;
};
struct LocalSource {
  std::string path;
  bool operator==(const LocalSource&) const = default;
};

// Tagged by its member `source`: "github", "url", "git-subdir", "npm", "local".
struct SourceSpec : std::variant<GithubSource, UrlSource, GitSubdirSource, NpmSource, LocalSource> {
  using variant::variant;
  bool operator==(const SourceSpec&) const = default;
};

// A path as plain text, or a specification.
struct PluginSource {
  std::variant<std::string, SourceSpec> form;
  bool operator==(const PluginSource&) const = default;
};

// The path of a plain-text source or a `local` specification; none otherwise.
std::optional<std::string> plugin_source_local_path(const PluginSource& source);

// "github:" repo, "url:" url, "git-subdir:" url "#" path, "npm:" package, or the local path.
std::string plugin_source_description(const PluginSource& source);

// Moves the staging folder's single top folder into its place; "expected a single top-level
// directory in archive at {}" otherwise.
std::expected<void, PluginError> unwrap_single_top_dir(const fs::path& staging);

// Copies `source` to a hidden sibling of `destination`, moves the old destination aside, renames
// the copy in and only then deletes the old one; on any failure the old destination is back in
// place and the copy is gone. Only folders and regular files are copied (modes kept); links,
// FIFOs, sockets and devices are left out. Removal never follows a link.
std::expected<void, PluginError> replace_dir_with_copy(const fs::path& source, const fs::path& destination);

}  // namespace tevra::plugins

namespace tevra::json {

template <>
struct Describe<plugins::GithubSource> {
  using T = plugins::GithubSource;
  static constexpr std::string_view name = "Github";
  static inline const auto fields = std::tuple{field("repo", &T::repo), field("ref", &T::ref, omit_if_none),
                                               field("sha", &T::sha, omit_if_none)};
};
template <>
struct Describe<plugins::UrlSource> {
  using T = plugins::UrlSource;
  static constexpr std::string_view name = "Url";
  static inline const auto fields = std::tuple{field("url", &T::url), field("ref", &T::ref, omit_if_none),
                                               field("sha", &T::sha, omit_if_none)};
};
template <>
struct Describe<plugins::GitSubdirSource> {
  using T = plugins::GitSubdirSource;
  static constexpr std::string_view name = "GitSubdir";
  static inline const auto fields = std::tuple{field("url", &T::url), field("path", &T::path),
                                               field("ref", &T::ref, omit_if_none),
                                               field("sha", &T::sha, omit_if_none)};
};
template <>
struct Describe<plugins::NpmSource> {
  using T = plugins::NpmSource;
  static constexpr std::string_view name = "Npm";
  static inline const auto fields = std::tuple{field("package", &T::package),
                                               field("version", &T::version, omit_if_none),
                                               field("registry", &T::registry, omit_if_none)};
};
template <>
struct Describe<plugins::LocalSource> {
  using T = plugins::LocalSource;
  static constexpr std::string_view name = "Local";
  static inline const auto fields = std::tuple{field("path", &T::path)};
};
template <>
struct Describe<plugins::SourceSpec> {
  static constexpr std::string_view name = "SourceSpec";
  static constexpr Tagging tagging = Tagging::kInternal;
  static constexpr std::string_view tag_key = "source";
  static constexpr std::array<std::string_view, 5> tags{"github", "url", "git-subdir", "npm", "local"};
};

// Any malformed source reads as "data did not match any variant of untagged enum PluginSource".
template <>
struct Codec<plugins::PluginSource> {
  static std::string expecting() { return "enum PluginSource"; }
  static Status read(Reader& r, const Value& v, plugins::PluginSource& out);
  static void write(Writer& w, const plugins::PluginSource& v);
};

}  // namespace tevra::json
