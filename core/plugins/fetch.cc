/*
 * Turns a plugin source into a folder: a local path is handed back as it stands, and the remaining
 * kinds go to their fetcher. Results of the GitHub and npm fetchers pass through `unwrapped`, git
 * results through `cloned`, and both move the temporary folder's handle into the result and
 * translate errors to PluginError.
 */
#include "core/plugins/fetch.h"

#include "core/skills/install/fetch.h"

namespace tevra::plugins {
namespace {

namespace install = skills::install;

// An error that is already plain text is passed on word for word; other kinds are rendered by
// to_string.
PluginError from_source_error(const install::SourceError& e) {
  if (const auto* text = std::get_if<std::string>(&e.error)) return PluginError::other(*text);
  return PluginError::source(e.to_string());
}

std::expected<ResolvedSource, PluginError> unwrapped(
    std::expected<install::StagedSource, install::SourceError> staged) {
  if (!staged) return std::unexpected(from_source_error(staged.error()));
  // Archives must hold one top folder: staging/top/inner becomes staging/inner, so the staging
  // path stays valid as the result.
  if (auto done = unwrap_single_top_dir(staged->staging); !done) return std::unexpected(std::move(done.error()));
  return ResolvedSource{std::move(staged->temp), staged->staging};
}

std::expected<ResolvedSource, PluginError> cloned(std::expected<install::GitSource, install::SourceError> git) {
  if (!git) return std::unexpected(from_source_error(git.error()));
  return ResolvedSource{std::move(git->temp), git->content};
}

}  // namespace

std::expected<ResolvedSource, PluginError> resolve_plugin_download(const PluginSource& source,
                                                                   const async::CancelToken& cancel) {
  if (auto local = plugin_source_local_path(source)) return ResolvedSource{std::nullopt, fs::path(*local)};
  // std::get throws on a mismatch, so local forms must have returned above.
  const SourceSpec& spec = std::get<SourceSpec>(source.form);
  if (const auto* github = std::get_if<GithubSource>(&spec)) {
    return unwrapped(install::fetch_github_source(github->repo, github->ref, github->sha, cancel));
  }
  if (const auto* npm = std::get_if<NpmSource>(&spec)) {
    return unwrapped(install::fetch_npm_package(npm->package, npm->version, npm->registry, cancel));
  }
  // Addresses, references, commits and subfolders come from catalogues other people write:
  // the git fetcher refuses any that could pass for an option before git runs.
  if (const auto* url = std::get_if<UrlSource>(&spec)) {
    return cloned(install::fetch_git_source(url->url, url->ref, url->sha, std::nullopt, cancel));
  }
  const auto& subdir = std::get<GitSubdirSource>(spec);
  return cloned(install::fetch_git_source(subdir.url, subdir.ref, subdir.sha, subdir.path, cancel));
}

}  // namespace tevra::plugins
