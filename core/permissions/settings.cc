/*
 * Loads the JSON settings of three layers, the user's, the project's and the project's local ones,
 * and merges them in that order, so a later layer's language replaces an earlier one. A file's
 * text is read, stripped of a byte-order mark and parsed; project layers then pass a filter that
 * may drop what they grant before they are merged. One loader stops at the first failure, the
 * other records failures and carries on. The same reading and parsing serve the --settings option,
 * and additional directories are resolved here too.
 */
#include "core/permissions/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

// Has three outcomes: the text, an empty optional for a missing file, or an error. Only ENOENT
// counts as missing; a file that exists but cannot be opened or read is an error, so its settings
// are not silently taken as absent.
std::expected<std::optional<std::string>, SettingsError> read_settings_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(
        SettingsError{SettingsError::Kind::kIo, platform::last_os_error("cannot read " + path.string()).to_string()});
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; the read is simply repeated.
      if (errno == EINTR) continue;
      // Taken before the close, which may overwrite errno.
      auto err = platform::last_os_error("cannot read " + path.string());
      ::close(fd);
      return std::unexpected(SettingsError{SettingsError::Kind::kIo, err.to_string()});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A byte-order mark some editors write first is no part of the JSON text.
  if (text.starts_with(kUtf8ByteOrderMark)) text.erase(0, kUtf8ByteOrderMark.size());
  return std::optional<std::string>(std::move(text));
}

// TEVRA_HOME names the settings folder itself, not its parent: settings.json is looked for
// directly inside it, with no .pavix added.
fs::path user_settings_folder(const fs::path& home) { return platform::dir_from_env("TEVRA_HOME", home / ".pavix"); }

SettingsLayerPaths settings_layer_paths(const fs::path& home, const fs::path& project) {
  return SettingsLayerPaths{user_settings_folder(home) / "settings.json", project / ".pavix" / "settings.json",
                            project / ".pavix" / "settings.local.json"};
}

SettingsJson settings_json_default() { return SettingsJson{}; }

// Strips the mark again because inline --settings text arrives here without passing through
// read_settings_text.
json::ReadResult<SettingsJson> settings_json_from_str(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  return json::read_json_text<SettingsJson>(text, json::Family::kJsonText);
}

namespace {

// Keeps the raw text beside the parsed settings, since the search for faults works on the text.
struct LoadedFile {
  SettingsJson settings;
  std::optional<std::string> text;  // none for a missing file
};

std::expected<LoadedFile, SettingsError> load_settings_file(const fs::path& path) {
  auto text = read_settings_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  // A missing file counts as default settings, while an empty one still goes to the parser.
  if (!*text) return LoadedFile{settings_json_default(), std::nullopt};
  auto parsed = settings_json_from_str(**text);
  if (!parsed) {
    return std::unexpected(
        SettingsError{SettingsError::Kind::kInvalidData,
                      "invalid settings.json at " + path.string() + ": " + parsed.error().to_string()});
  }
  return LoadedFile{std::move(*parsed), std::move(*text)};
}

}  // namespace

std::expected<SettingsJson, SettingsError> settings_json_load(const fs::path& path) {
  auto loaded = load_settings_file(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->settings);
}

// The later language or worktree replaces the earlier one only if it is set. The worktree is
// judged by symlink_directories alone and then replaced as a whole.
SettingsJson settings_json_merge(SettingsJson earlier, const SettingsJson& later) {
  earlier.hooks = hook_config::hooks_config_merge(std::move(earlier.hooks), later.hooks);
  earlier.permissions = permissions_config_merge(std::move(earlier.permissions), later.permissions);
  if (later.language) earlier.language = later.language;
  if (later.worktree.symlink_directories) earlier.worktree = later.worktree;
  return earlier;
}

namespace {

// Compares the files the paths lead to, so links and other spellings count as the same. An error,
// such as a missing file, counts as different.
bool same_existing_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

// Both places are compared because TEVRA_HOME can move the user's folder away from home/.pavix.
bool project_settings_are_users(const fs::path& home, const fs::path& project) {
  const fs::path folder = project / ".pavix";
  return same_existing_file(folder, home / ".pavix") || same_existing_file(folder, user_settings_folder(home));
}

// With kWithhold the layer loses its hooks, allow rules and additional directories, while its deny
// and ask rules, language and worktree stay. Otherwise nothing is dropped, but its hook groups are
// marked, so they can still be told from the user's after the merge.
SettingsJson project_layer_in_effect(SettingsJson layer, ProjectGrants grants) {
  if (grants == ProjectGrants::kWithhold) {
    layer.hooks = {};
    layer.permissions.allow.clear();
    layer.permissions.additional_directories.clear();
    return layer;
  }
  for (auto& [event, groups] : layer.hooks.events) {
    for (hook_config::HookMatcherGroup& group : groups) group.from_project = true;
  }
  return layer;
}

namespace {

// How a project layer is taken: as it is when the folder is the user's own, else as it takes
// effect under `grants`.
struct ProjectLayerFilter {
  bool users = false;
  ProjectGrants grants = ProjectGrants::kApply;
  SettingsJson operator()(SettingsJson layer) const {
    return users ? layer : project_layer_in_effect(std::move(layer), grants);
  }
};

}  // namespace

// All or nothing: the first layer that fails to load ends the call with its error, and what was
// merged so far is dropped.
std::expected<SettingsJson, SettingsError> permissions_load_layered_settings(const fs::path& home,
                                                                             const fs::path& project,
                                                                             ProjectGrants grants) {
  SettingsLayerPaths paths = settings_layer_paths(home, project);
  const ProjectLayerFilter in_effect{project_settings_are_users(home, project), grants};
  auto user = settings_json_load(paths.user);
  if (!user) return std::unexpected(std::move(user.error()));
  SettingsJson merged = std::move(*user);
  // When the project is the home folder itself, both paths can lead to one file, which is then
  // taken once, as the user's. The local file is read in any case.
  if (!same_existing_file(paths.user, paths.project)) {
    auto proj = settings_json_load(paths.project);
    if (!proj) return std::unexpected(std::move(proj.error()));
    merged = settings_json_merge(std::move(merged), in_effect(std::move(*proj)));
  }
  auto local = settings_json_load(paths.local);
  if (!local) return std::unexpected(std::move(local.error()));
  return settings_json_merge(std::move(merged), in_effect(std::move(*local)));
}

// Unlike permissions_load_layered_settings, this keeps going: a layer that fails is logged and
// left out, and the others still merge. The lists failures and failed_paths grow together, so
// equal positions belong to the same file.
LayeredSettings load_layered_settings(const fs::path& home, const fs::path& project, ProjectGrants grants,
                                      const FaultContext& context) {
  SettingsLayerPaths paths = settings_layer_paths(home, project);
  const ProjectLayerFilter in_effect{project_settings_are_users(home, project), grants};
  LayeredSettings out;
  auto take = [&](const fs::path& path, bool project_layer) {
    auto layer = load_settings_file(path);
    if (!layer) {
      out.failures.push_back("settings.json load failed: " + layer.error().to_string());
      out.failed_paths.push_back(path);
      TEVRA_WARN(log::targets::kPermissions, "settings.json load failed",
                 tevra::log::field("error", layer.error().message));
      return;
    }
    if (layer->text) {
      // A layer whose grants are dropped is searched for faults in the narrower scope; the user's
      // own folder is exempt, as it is in the filter.
      const bool withheld = project_layer && !in_effect.users && grants == ProjectGrants::kWithhold;
      for (SettingsFault& f :
           settings_text_faults(*layer->text, withheld ? FaultScope::kNarrowingOnly : FaultScope::kWhole, context)) {
        out.faults.push_back(LayeredFault{path, std::move(f)});
      }
    }
    out.merged = settings_json_merge(std::move(out.merged),
                                     project_layer ? in_effect(std::move(layer->settings)) : layer->settings);
  };
  // The order of these calls is the order of precedence, lowest first.
  take(paths.user, false);
  if (!same_existing_file(paths.user, paths.project)) take(paths.project, true);
  take(paths.local, true);
  return out;
}

namespace {

// A value that begins with `{` after trimming is the JSON itself; anything else is a path. A file
// whose name starts with `{` therefore needs a prefix such as `./`.
std::expected<std::string, std::string> settings_option_read(std::string_view value) {
  std::string_view v = base::trim_ws(value);
  if (v.starts_with("{")) return std::string(v);
  const fs::path path{std::string(v)};
  auto read = read_settings_text(path);
  if (!read) return std::unexpected("--settings: --settings file " + path.string() + ": " + read.error().to_string());
  // Named explicitly, so a missing file is an error rather than "no settings".
  if (!*read) {
    return std::unexpected("--settings: --settings file " + path.string() + ": " +
                           platform::OsError{ENOENT, "cannot read " + path.string()}.to_string());
  }
  return std::move(**read);
}

}  // namespace

std::expected<SettingsJson, std::string> settings_from_option(std::string_view value) {
  auto text = settings_option_read(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto parsed = settings_json_from_str(*text);
  if (!parsed) return std::unexpected("--settings: invalid --settings JSON: " + parsed.error().to_string());
  return std::move(*parsed);
}

// Returns an empty list when the text cannot be read, so that error has to come from
// settings_from_option, which reads the value separately.
std::vector<SettingsFault> settings_option_faults(std::string_view value, const FaultContext& context) {
  auto text = settings_option_read(value);
  if (!text) return {};
  return settings_text_faults(*text, FaultScope::kWhole, context);
}

// An entry that cannot be resolved adds a warning and is skipped. Canonical paths make different
// spellings equal, so src and ./src give one directory, and the repeat is dropped without a
// warning.
ResolvedDirectories resolve_additional_directories(std::span<const std::string> entries, const fs::path& project,
                                                   std::vector<fs::path> existing) {
  ResolvedDirectories out;
  out.directories = std::move(existing);
  for (const std::string& entry : entries) {
    fs::path p(entry);
    if (p.is_relative()) p = project / p;
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    // A path that resolves to a regular file leaves ec clear, so the error is set by hand; if
    // is_directory itself fails, its own error is kept.
    if (!ec && !fs::is_directory(canonical, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      out.warnings.push_back("skipping additional_directories entry " + entry + ": " + ec.message());
      continue;
    }
    bool seen = false;
    for (const auto& d : out.directories) seen = seen || d == canonical;
    if (!seen) out.directories.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace tevra::permissions
