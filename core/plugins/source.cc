/*
 * Tells where a plugin's files come from, reads and writes that source as JSON, and puts fetched
 * folders in place. Both folder operations go through a second name in the same parent folder, so
 * the last step is a rename and not a copy. Failures come back as a PluginError with the path
 * concerned.
 */
#include "core/plugins/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/ids.h"
#include "core/base/utf8.h"
#include "core/platform/os_error.h"
#include "core/skills/install/place.h"

namespace tevra::plugins {
namespace {

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes a link itself, never what it points to
}

bool exists_nofollow(const fs::path& path) {
  // lstat looks at the link itself, so a dangling link still counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// For "lint" and ".tmp." this gives ".lint.tmp." and a random id, so that runs side by side do not
// meet on one name. An empty name or one that is not valid UTF-8 becomes "content".
std::string sibling_name(const fs::path& destination, std::string_view kind) {
  std::string name = destination.filename().string();
  if (name.empty() || base::utf8_lossy(name) != name) name = "content";
  return "." + name + std::string(kind) + base::uuid_v4().short_hex();
}

}  // namespace

std::optional<std::string> plugin_source_local_path(const PluginSource& source) {
  if (const auto* path = std::get_if<std::string>(&source.form)) return *path;
  if (const auto* local = std::get_if<LocalSource>(&std::get<SourceSpec>(source.form))) return local->path;
  return std::nullopt;
}

std::string plugin_source_description(const PluginSource& source) {
  if (const auto* path = std::get_if<std::string>(&source.form)) return *path;
  // A new kind of source needs its own branch here: without one the lambda would end without
  // returning a text.
  return std::visit(
      [](const auto& spec) -> std::string {
        using T = std::decay_t<decltype(spec)>;
        if constexpr (std::is_same_v<T, GithubSource>) return "github:" + spec.repo;
        if constexpr (std::is_same_v<T, UrlSource>) return "url:" + spec.url;
        if constexpr (std::is_same_v<T, GitSubdirSource>) return "git-subdir:" + spec.url + "#" + spec.path;
        if constexpr (std::is_same_v<T, NpmSource>) return "npm:" + spec.package;
        if constexpr (std::is_same_v<T, LocalSource>) return spec.path;
      },
      static_cast<const SourceSpec::variant&>(std::get<SourceSpec>(source.form)));
}

std::expected<void, PluginError> unwrap_single_top_dir(const fs::path& staging) {
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(staging, ec);
  if (ec) return std::unexpected(PluginError::io_errno(staging, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(PluginError::io_errno(staging, ec.value()));
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before the check
  // inside it; the error is caught here.
  if (ec) return std::unexpected(PluginError::io_errno(staging, ec.value()));
  struct stat st {};
  // lstat again: a lone link to a folder is not accepted as the top folder.
  if (entries.size() != 1 || ::lstat(entries[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        PluginError::other("expected a single top-level directory in archive at " + staging.string()));
  }
  fs::path parent = staging.parent_path();
  if (parent.empty() || staging.filename().empty()) {
    return std::unexpected(PluginError::other("staging directory has no parent"));
  }
  // The top folder cannot be renamed onto the folder that holds it, so it moves out first, the
  // emptied staging folder goes, and it then takes that name. The name in between is fixed: a
  // leftover is deleted, and two calls under one parent must not overlap.
  fs::path unwrapped = parent / "staging-unwrapped";
  if (exists_nofollow(unwrapped)) {
    fs::remove_all(unwrapped, ec);
    if (ec) return std::unexpected(PluginError::io_errno(unwrapped, ec.value()));
  }
  if (::rename(entries[0].c_str(), unwrapped.c_str()) != 0) {
    return std::unexpected(PluginError::io_errno(entries[0], errno));
  }
  // rmdir succeeds on an empty folder only, so anything that appeared since the listing is not
  // deleted.
  if (::rmdir(staging.c_str()) != 0) return std::unexpected(PluginError::io_errno(staging, errno));
  if (::rename(unwrapped.c_str(), staging.c_str()) != 0) {
    return std::unexpected(PluginError::io_errno(unwrapped, errno));
  }
  return {};
}

std::expected<void, PluginError> replace_dir_with_copy(const fs::path& source, const fs::path& destination) {
  fs::path parent = destination.parent_path();
  if (parent.empty() || destination.filename().empty() || destination == destination.root_path()) {
    return std::unexpected(PluginError::other("invalid destination " + destination.string()));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(PluginError::io_errno(parent, ec.value()));

  fs::path temp = parent / sibling_name(destination, ".tmp.");
  remove_quietly(temp);
  if (auto copied = skills::install::copy_folder_tree(source, temp); !copied) {
    remove_quietly(temp);
    return std::unexpected(PluginError::io(temp, copied.error()));
  }
  // The old folder stays whole until the new one is in place, so a failure loses nothing.
  std::optional<fs::path> aside;
  if (exists_nofollow(destination)) {
    aside = parent / sibling_name(destination, ".old.");
    if (::rename(destination.c_str(), aside->c_str()) != 0) {
      // Saved first, because the clean-up can change errno.
      int code = errno;
      remove_quietly(temp);
      return std::unexpected(PluginError::io_errno(destination, code));
    }
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    int code = errno;
    if (aside) ::rename(aside->c_str(), destination.c_str());
    remove_quietly(temp);
    return std::unexpected(PluginError::io_errno(destination, code));
  }
  if (aside) remove_quietly(*aside);
  return {};
}

}  // namespace tevra::plugins

namespace tevra::json {

Status Codec<plugins::PluginSource>::read(Reader& r, const Value& v, plugins::PluginSource& out) {
  if (v.kind == Kind::kString) {
    out.form = v.text;
    return {};
  }
  // Filled apart from out, which therefore stays unchanged when reading fails.
  plugins::SourceSpec spec;
  if (v.kind != Kind::kObject || !Codec<plugins::SourceSpec>::read(r, v, spec)) {
    return std::unexpected(r.untagged_no_match("PluginSource", v));
  }
  out.form = std::move(spec);
  return {};
}

void Codec<plugins::PluginSource>::write(Writer& w, const plugins::PluginSource& v) {
  if (const auto* path = std::get_if<std::string>(&v.form)) {
    w.string(*path);
  } else {
    Codec<plugins::SourceSpec>::write(w, std::get<plugins::SourceSpec>(v.form));
  }
}

}  // namespace tevra::json
