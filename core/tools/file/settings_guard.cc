/*
 * Judges paths against the user's settings folders, both for a single path a tool names and for
 * the entries a walk meets. Paths are normalized as text and the permissions code sorts them into
 * key file, inside or elsewhere: a key file is refused whatever was cleared, and a path inside
 * passes only through the call's settings_paths. The walk filter fetches the folders and resolves
 * its root once in the constructor, so excludes() mostly compares strings.
 */
#include "core/tools/file/settings_guard.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/utf8.h"
#include "core/permissions/path_check.h"
#include "core/platform/model_path.h"

namespace tevra::tools {

namespace fs = std::filesystem;
using permissions::SettingsPlace;

namespace {

// Equality, not containment: a cleared folder does not clear a file below it that is asked for by
// its own path.
bool cleared(const ToolContext& context, const fs::path& path) {
  const std::string wanted = platform::normalize_lexically(path.native());
  return std::any_of(context.settings_paths.begin(), context.settings_paths.end(),
                     [&](const fs::path& p) { return platform::normalize_lexically(p.native()) == wanted; });
}

// `entry` (below `root`) moved under `real_root`.
std::string moved_below(const std::string& entry, const std::string& root, const std::string& real_root) {
  if (!platform::path_within(entry, root)) return entry;
  // With root `/a/link` and real_root `/data/x`, entry `/a/link/b` keeps `/b` and becomes
  // `/data/x/b`. For root `/` nothing is cut, since its one slash is also the start of the rest.
  std::string rest = entry.substr(root == "/" ? 0 : root.size());
  if (rest.empty()) return real_root;
  return real_root == "/" ? rest : real_root + rest;
}

}  // namespace

std::optional<std::string> settings_access_refusal(const ToolContext& context, const fs::path& path) {
  const std::string shown = "`" + base::utf8_lossy(path.native()) + "`";
  switch (permissions::settings_place(path.native())) {
    case SettingsPlace::kKeyFile: return shown + " holds the user's keys; no tool reads or writes it";
    case SettingsPlace::kInside:
      if (cleared(context, path)) return std::nullopt;
      return shown + " lies in the user's settings folder, and this call was not cleared to touch it";
    case SettingsPlace::kElsewhere: break;
  }
  return std::nullopt;
}

SettingsWalkFilter::SettingsWalkFilter(const ToolContext& context, const fs::path& root)
    : folders_(permissions::user_settings_folders()),
      linked_keys_(permissions::linked_key_files()),
      root_(platform::normalize_lexically(root.native())),
      real_root_(platform::resolve_links_allow_missing(root).native()) {
  // The root is tested as written and as resolved, because a link can lead to a folder that holds
  // the settings.
  active_ = permissions::settings_folder_below(root_, folders_) ||
            permissions::settings_folder_below(real_root_, folders_);
  if (active_ && permissions::settings_place_in(root_, real_root_, folders_) != SettingsPlace::kElsewhere) {
    root_cleared_ = cleared(context, root);
  }
}

bool SettingsWalkFilter::excludes(const fs::path& entry) const {
  if (!linked_keys_.empty()) {
    // The walk follows no links: the entry's own identity.
    struct stat st {};
    // A file with a link count of 1 has no second name, so the search is skipped.
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      const permissions::FileIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
      if (std::find(linked_keys_.begin(), linked_keys_.end(), id) != linked_keys_.end()) return true;
    }
  }
  if (!active_) return false;
  const std::string written = platform::normalize_lexically(entry.native());
  const SettingsPlace place = permissions::settings_place_in(written, moved_below(written, root_, real_root_),
                                                             folders_);
  // Clearing the root opens everything below it except key files.
  return place == SettingsPlace::kKeyFile || (place == SettingsPlace::kInside && !root_cleared_);
}

std::string settings_left_out_note(std::size_t count) {
  if (count == 0) return {};
  return "[" + std::to_string(count) + (count == 1 ? " path" : " paths") + " left out: in the user's settings folder]";
}

}  // namespace tevra::tools
