// Bringing a remote source into a fresh temporary folder: an archive over HTTP(S), a GitHub
// repository as a tarball, an npm package, or a git repository (optionally one subfolder of it).
// The install_skill tool and the plugin sources use these; every download streams to disk on
// the shared HTTP client and stops at once when the token fires.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/http/http_client.h"
#include "core/skills/install/install_error.h"
#include "core/skills/install/temp_dir.h"

namespace tevra::skills::install {

inline constexpr std::uint64_t kDownloadByteLimit = 52'428'800;

// GitHub's tarball endpoint and the public npm registry. The environment variables
// TEVRA_GITHUB_TARBALL_URL and TEVRA_NPM_REGISTRY_URL replace them when set and not empty.
inline constexpr std::string_view kGithubTarballBase = "https://codeload.github.com";
inline constexpr std::string_view kNpmRegistryBase = "https://registry.npmjs.org";
// The host a git+https skill source must name.
inline constexpr std::string_view kGithubHost = "github.com";

std::string github_tarball_base();
std::string npm_registry_base();

// A download's temporary folder and the "staging" folder inside it that holds the content.
struct StagedSource {
  InstallTempDir temp;
  std::filesystem::path staging;
};

// A failure of the plugin-side fetchers (npm, git): an InstallError from below, or a message of
// its own. The plugin machinery shows the first as its source error and the second as is.
struct SourceError {
  std::variant<InstallError, std::string> error;

  static SourceError install(InstallError e) { return SourceError{std::move(e)}; }
  static SourceError other(std::string message) { return SourceError{std::move(message)}; }
  bool is_cancelled() const;
  std::string to_string() const;
};

// "download.tar.gz" for addresses ending in ".tar.gz" or holding "/tar.gz/", "download.tgz" for
// ".tgz" or "/tgz/", else "download.zip" (ASCII case ignored).
std::string archive_file_name_for_url(std::string_view url);

// GET `url` (http or https only) into the temporary folder, at most `limit` bytes of body, then
// unpack it into "staging". The temporary folder is gone when an error is returned.
// `client`: the shared client when null.
std::expected<StagedSource, InstallError> fetch_source_to_staging(std::string_view url, std::uint64_t limit,
                                                                  const async::CancelToken& cancel,
                                                                  const http::Client* client = nullptr);

// `<base>/<owner>/<repo>/tar.gz/HEAD`, each segment percent-encoded (all but ASCII letters,
// digits and "-._~"): the form install_skill fetches. An unusable base is kFetchFailed with the
// stage "git".
std::expected<std::string, InstallError> skill_tarball_url(std::string_view base, std::string_view owner,
                                                           std::string_view repo);
// `<base without trailing "/">/<owner>/<repo>/tar.gz/<revision>`, joined as text: the plugin form.
std::string plugin_tarball_url(std::string_view base, std::string_view owner, std::string_view repo,
                               std::string_view revision);

// "owner/repo" split in two; "invalid github repo '{}', expected owner/repo" otherwise.
std::expected<std::pair<std::string, std::string>, std::string> split_github_repo(std::string_view repo);

// A `github` plugin source: the tarball of `sha`, else `ref`, else HEAD, staged (not unwrapped).
std::expected<StagedSource, SourceError> fetch_github_source(std::string_view repo,
                                                             const std::optional<std::string>& ref,
                                                             const std::optional<std::string>& sha,
                                                             const async::CancelToken& cancel,
                                                             const http::Client* client = nullptr);

// An `npm` plugin source: the abbreviated metadata (Accept: application/vnd.npm.install-v1+json)
// from `registry` (the public one when absent), the version given or dist-tags.latest, then its
// dist.tarball staged (not unwrapped; the package sits in its "package/" folder).
std::expected<StagedSource, SourceError> fetch_npm_package(std::string_view package,
                                                           const std::optional<std::string>& version,
                                                           const std::optional<std::string>& registry,
                                                           const async::CancelToken& cancel,
                                                           const http::Client* client = nullptr);

// A git checkout in a temporary folder: `content` is the clone ("repo") or its subfolder, never
// holding ".git".
struct GitSource {
  InstallTempDir temp;
  std::filesystem::path content;
};

// Clones `url` shallowly (see git_clone_arguments), reduces it to `subdir` by a sparse checkout
// when given, and checks out `sha` (else `ref`). An address, ref, sha or subfolder beginning with
// "-" is refused with "invalid git argument '{}'", and a subfolder that is absolute or climbs
// with ".." with "invalid subdir path '{}' (must be relative, no `..`)", before git runs.
std::expected<GitSource, SourceError> fetch_git_source(const std::string& url, const std::optional<std::string>& ref,
                                                       const std::optional<std::string>& sha,
                                                       const std::optional<std::string>& subdir,
                                                       const async::CancelToken& cancel);

// The argument lists fetch_git_source hands to git, in order of use:
//   -c core.sshCommand=ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes clone --depth 1
//      [--branch <ref>   (a ref without a sha)] [--filter=tree:0 --no-checkout   (a subfolder)]
//      -- <url> <clone folder>
//   with a subfolder:  sparse-checkout set --cone -- <subdir>;  checkout <sha|ref|HEAD>
//   else with a sha:   fetch --depth 1 -- origin <sha>;          checkout <sha>
std::vector<std::string> git_clone_arguments(const std::string& url, const std::optional<std::string>& ref,
                                             const std::optional<std::string>& sha, bool sparse,
                                             const std::filesystem::path& clone_dir);

// Runs `git <args>` (found on PATH) in `cwd`, with GIT_TERMINAL_PROMPT=0 and an empty
// GIT_ASKPASS, stdin and stdout on /dev/null, stderr captured. The token kills git's whole
// process group at once. Errors: "git not found on PATH; install git to use git / git-subdir /
// url plugin sources", "failed to run git: {}", "git failed: {trimmed stderr}", or kCancelled.
std::expected<void, SourceError> run_git(const std::vector<std::string>& args,
                                         const std::optional<std::filesystem::path>& cwd,
                                         const async::CancelToken& cancel);

}  // namespace tevra::skills::install
