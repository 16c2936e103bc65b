/*
 * Downloads archives over HTTP and unpacks them into a temporary folder that the result owns. The
 * GitHub and npm fetchers work out a tarball address, then hand it to the same staging routine,
 * which streams the body to disk under a byte limit, closes the file and then unpacks it. The
 * folder's guard moves into the result on success, and an early return destroys it instead.
 * Cancellation travels as its own error kind through these layers, so callers can tell a stopped
 * fetch from a failed one.
 */
#include "core/skills/install/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/strings.h"
#include "core/http/status_text.h"
#include "core/http/url.h"
#include "core/json/json_text.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/skills/install/archive.h"

namespace tevra::skills::install {
namespace fs = std::filesystem;
namespace {

std::string os_text(int code) { return platform::OsError{code, {}}.os_text(); }

// A passed client stays the caller's and must outlive the call, since only a reference is handed
// on.
const http::Client& client_or_shared(const http::Client* client) {
  return client ? *client : http::shared_http_client();
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// write() may take fewer bytes than offered, so the loop drops the written prefix and offers the
// rest. On false, errno still holds the reason, and the caller must read it before another call
// changes it. Empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before a byte was written, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Streams the body of `url` into `file`, at most `limit` bytes.
std::expected<void, InstallError> download_to(int file, std::string_view url, std::uint64_t limit,
                                              const async::CancelToken& cancel, const http::Client& client) {
  auto fail = [](std::string message) {
    return std::unexpected(InstallError::fetch_failed("http", std::move(message)));
  };
  std::unique_ptr<http::Transfer> transfer = client.start(http::Request("GET", std::string(url)));
  auto head = transfer->head(nullptr, cancel);
  if (!head) {
    // Cancellation keeps its own kind here, because SourceError::is_cancelled() looks for it and a
    // "fetch failed" text would hide it.
    if (head.error().kind == http::HttpError::Kind::kCancelled) return std::unexpected(InstallError::cancelled());
    return fail(head.error().message);
  }
  if (head->status < 200 || head->status > 299) return fail("status " + http::status_text(head->status));
  // Counts the bytes that really arrive, so the limit holds whatever length the server announces.
  std::uint64_t total = 0;
  for (;;) {
    // The normal end of the body also arrives as an error value: kEnd is the success exit of this
    // loop.
    auto chunk = transfer->next_chunk(nullptr, &cancel);
    if (!chunk) {
      switch (chunk.error().kind) {
        case http::BodyEnd::Kind::kEnd: return {};
        case http::BodyEnd::Kind::kCancelled: return std::unexpected(InstallError::cancelled());
        default: return fail(chunk.error().message);
      }
    }
    // Checked once more after the wait, so a token fired while the piece was arriving wins over a
    // size or write error.
    if (cancel.is_cancelled()) return std::unexpected(InstallError::cancelled());
    total += chunk->size();
    // The check comes before the write, so the file never grows past the limit. With a limit of
    // 100 and two pieces of 60, the total reaches 120 and the file keeps the first 60 bytes; a
    // total of exactly 100 passes.
    if (total > limit) return std::unexpected(InstallError::size_exceeded(total, limit));
    if (!write_all(file, *chunk)) return fail(os_text(errno));
  }
}

std::string base_from_env(const char* variable, std::string_view fallback) {
  auto set = platform::env_nonempty(variable);
  return set ? *set : std::string(fallback);
}

}  // namespace

std::string github_tarball_base() { return base_from_env("TEVRA_GITHUB_TARBALL_URL", kGithubTarballBase); }
std::string npm_registry_base() { return base_from_env("TEVRA_NPM_REGISTRY_URL", kNpmRegistryBase); }

// A plain message never counts as cancelled, so a fetcher that stops for the token must return
// InstallError::cancelled() wrapped by install().
bool SourceError::is_cancelled() const {
  const auto* e = std::get_if<InstallError>(&error);
  return e && e->kind == InstallError::Kind::kCancelled;
}

std::string SourceError::to_string() const {
  if (const auto* e = std::get_if<InstallError>(&error)) return e->to_string();
  // The variant has two alternatives, so with InstallError ruled out the string is the one held.
  return std::get<std::string>(error);
}

std::string archive_file_name_for_url(std::string_view url) {
  const std::string lower = base::ascii_lowercase(url);
  // The inner "/tar.gz/" catches addresses such as "/o/r/tar.gz/main", whose end is a revision and
  // says nothing about the format.
  if (lower.ends_with(".tar.gz") || lower.find("/tar.gz/") != std::string::npos) return "download.tar.gz";
  if (lower.ends_with(".tgz") || lower.find("/tgz/") != std::string::npos) return "download.tgz";
  return "download.zip";
}

std::expected<StagedSource, InstallError> fetch_source_to_staging(std::string_view url, std::uint64_t limit,
                                                                  const async::CancelToken& cancel,
                                                                  const http::Client* client) {
  // From here on the guard owns the folder, and each error return below deletes it along with a
  // partial download.
  auto temp = make_install_temp_dir();
  if (!temp) return std::unexpected(temp.error());
  const fs::path archive = temp->path() / archive_file_name_for_url(url);
  fs::path staging = temp->path() / "staging";
  {
    // O_NOFOLLOW refuses a symbolic link at the archive's name, O_CLOEXEC keeps the descriptor out
    // of programs started meanwhile, and 0600 limits the file to its owner.
    const int file = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0) return std::unexpected(InstallError::fetch_failed("http", os_text(errno)));
    // The result is held rather than returned at once, so the descriptor is closed after a failed
    // download too.
    auto done = download_to(file, url, limit, cancel, client_or_shared(client));
    // close() can report a write error that was delayed until now. Its errno is saved at once, and
    // the download's own error takes precedence below.
    const int close_errno = ::close(file) == 0 ? 0 : errno;
    if (!done) return std::unexpected(done.error());
    if (close_errno != 0) return std::unexpected(InstallError::fetch_failed("http", os_text(close_errno)));
  }
  if (auto unpacked = extract_skill_archive(archive, staging); !unpacked) return std::unexpected(unpacked.error());
  // Moving the guard passes on the duty to delete. The folder itself stays where it is, so the
  // staging path made earlier remains valid.
  return StagedSource{std::move(*temp), std::move(staging)};
}

std::expected<std::string, InstallError> skill_tarball_url(std::string_view base, std::string_view owner,
                                                           std::string_view repo) {
  const std::size_t colon = base.find(':');
  const bool has_scheme = colon != std::string_view::npos && colon > 0;
  if (!has_scheme)
    return std::unexpected(InstallError::fetch_failed("git", "invalid tarball base URL: relative URL without a base"));
  // Only an address with an authority ("scheme://host") carries a path.
  if (base.substr(colon, 3) != "://")
    return std::unexpected(InstallError::fetch_failed("git", "invalid tarball base URL"));
  const std::size_t authority = colon + 3;
  // Without one of these characters the base is a bare host: the path starts empty, and the loop
  // below supplies the first slash.
  const std::size_t path_start = base.find_first_of("/?#", authority);
  if (base.substr(authority, path_start == std::string_view::npos ? std::string_view::npos : path_start - authority)
          .empty()) {
    return std::unexpected(InstallError::fetch_failed("git", "invalid tarball base URL: empty host"));
  }
  std::string prefix(base.substr(0, path_start == std::string_view::npos ? base.size() : path_start));
  std::string path;
  std::string rest;
  if (path_start != std::string_view::npos) {
    const std::size_t rest_start = base.find_first_of("?#", path_start);
    path = std::string(base.substr(
        path_start, rest_start == std::string_view::npos ? std::string_view::npos : rest_start - path_start));
    if (rest_start != std::string_view::npos) rest = std::string(base.substr(rest_start));
  }
  // The segments bring their own leading slash, so one kept here would be doubled.
  if (path.ends_with('/')) path.pop_back();
  for (std::string_view segment : {owner, repo, std::string_view("tar.gz"), std::string_view("HEAD")}) {
    // Encoding keeps a name inside its segment: "r#" becomes "r%23", where a bare "#" would start
    // a fragment.
    path += "/" + http::percent_encode(segment);
  }
  return prefix + path + rest;
}

// Nothing is encoded here, so a revision such as "feature/x" keeps its slash in the address.
std::string plugin_tarball_url(std::string_view base, std::string_view owner, std::string_view repo,
                               std::string_view revision) {
  return trim_trailing_slashes(base) + "/" + std::string(owner) + "/" + std::string(repo) + "/tar.gz/" +
         std::string(revision);
}

std::expected<std::pair<std::string, std::string>, std::string> split_github_repo(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  if (slash != std::string_view::npos) {
    std::string_view owner = repo.substr(0, slash);
    std::string_view name = repo.substr(slash + 1);
    // The split is at the first slash, so "owner/repo/extra" leaves "repo/extra" as the name and
    // is refused for its second slash.
    if (!owner.empty() && !name.empty() && name.find('/') == std::string_view::npos) {
      return std::pair{std::string(owner), std::string(name)};
    }
  }
  return std::unexpected("invalid github repo '" + std::string(repo) + "', expected owner/repo");
}

std::expected<StagedSource, SourceError> fetch_github_source(std::string_view repo,
                                                             const std::optional<std::string>& ref,
                                                             const std::optional<std::string>& sha,
                                                             const async::CancelToken& cancel,
                                                             const http::Client* client) {
  auto parts = split_github_repo(repo);
  if (!parts) return std::unexpected(SourceError::other(parts.error()));
  // A sha names one exact commit while a branch can move, so it wins when both are given.
  const std::string revision = sha ? *sha : ref ? *ref : std::string("HEAD");
  auto staged = fetch_source_to_staging(
      plugin_tarball_url(github_tarball_base(), parts->first, parts->second, revision), kDownloadByteLimit, cancel,
      client);
  if (!staged) return std::unexpected(SourceError::install(staged.error()));
  // The two results differ in their error type, so the value is moved out of one and wrapped in
  // the other.
  return std::move(*staged);
}

std::expected<StagedSource, SourceError> fetch_npm_package(std::string_view package,
                                                           const std::optional<std::string>& version,
                                                           const std::optional<std::string>& registry,
                                                           const async::CancelToken& cancel,
                                                           const http::Client* client) {
  auto cancelled = [] { return std::unexpected(SourceError::install(InstallError::cancelled())); };
  // A token that has already fired ends the call before a request is made.
  if (cancel.is_cancelled()) return cancelled();
  const std::string base = trim_trailing_slashes(registry ? *registry : npm_registry_base());
  const std::string metadata_url = base + "/" + std::string(package);
  http::Request request("GET", metadata_url);
  request.header("Accept", "application/vnd.npm.install-v1+json");
  const http::Client& http = client_or_shared(client);
  std::unique_ptr<http::Transfer> transfer = http.start(std::move(request));
  auto head = transfer->head(nullptr, cancel);
  if (!head) {
    if (head.error().kind == http::HttpError::Kind::kCancelled) return cancelled();
    return std::unexpected(SourceError::other("npm registry request failed: " + head.error().message));
  }
  if (head->status < 200 || head->status > 299) {
    return std::unexpected(
        SourceError::other("npm registry " + metadata_url + " returned " + http::status_text(head->status)));
  }
  auto body = transfer->read_body(cancel);
  if (!body) {
    if (body.error().kind == http::HttpError::Kind::kCancelled) return cancelled();
    return std::unexpected(SourceError::other("npm registry read failed: " + body.error().message));
  }
  // The pointers taken below point into this document, so it has to live until the tarball address
  // has been used.
  auto doc = json::parse_json_text(*body);
  if (!doc) return std::unexpected(SourceError::other("npm registry json parse failed: " + doc.error().to_string()));

  std::string chosen;
  if (version) {
    // Taken literally as a key of "versions": a range such as "^1.2" is not resolved and ends in
    // the "no dist.tarball" error unless that very key exists.
    chosen = *version;
  } else {
    const json::Value* tags = doc->find("dist-tags");
    const json::Value* latest = tags ? tags->find("latest") : nullptr;
    if (!latest || !latest->is_string()) {
      return std::unexpected(SourceError::other("npm package '" + std::string(package) + "' has no dist-tags.latest"));
    }
    chosen = latest->text;
  }
  const json::Value* versions = doc->find("versions");
  // A missing level yields null and passes it down the chain, so the one check after it covers
  // them all.
  const json::Value* entry = versions ? versions->find(chosen) : nullptr;
  const json::Value* dist = entry ? entry->find("dist") : nullptr;
  const json::Value* tarball = dist ? dist->find("tarball") : nullptr;
  if (!tarball || !tarball->is_string()) {
    return std::unexpected(
        SourceError::other("npm package '" + std::string(package) + "@" + chosen + "' has no dist.tarball"));
  }
  // The address comes from the metadata and need not be on the registry's host. The byte limit
  // applies to this download.
  auto staged = fetch_source_to_staging(tarball->text, kDownloadByteLimit, cancel, client);
  if (!staged) return std::unexpected(SourceError::install(staged.error()));
  return std::move(*staged);
}

}  // namespace tevra::skills::install
