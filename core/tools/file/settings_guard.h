// The user's settings folders as the file tools keep them; the rule itself is
// permissions::settings_place. A tool reads or writes there only a path the dispatcher cleared for
// the call (ToolContext::settings_paths), never a key file (under any name: a hard link to one is
// the key file); a walk leaves those folders out unless it starts in a cleared path, and leaves
// the key files out always, wherever another name of one lies. Used by every file and search tool
// and by the search walk.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/path_check.h"
#include "core/tools/tool.h"

namespace tevra::tools {

// nullopt when the call may read or write `path` (absolute, as the tool resolved it); else why
// not, without the tool's prefix.
std::optional<std::string> settings_access_refusal(const ToolContext& context, const std::filesystem::path& path);

// One walk's view of the settings folders, made for the walk's root (absolute, as the tool
// resolved it; links in it are followed once, here).
class SettingsWalkFilter {
 public:
  SettingsWalkFilter(const ToolContext& context, const std::filesystem::path& root);
  // True when the walk must leave `entry` (a path below the root, as the walk names it) out; a
  // folder is left out with all below it. No disk access while no key file has another name
  // (then each entry's identity is looked up); safe from several threads at once.
  bool excludes(const std::filesystem::path& entry) const;
  // excludes(), counted.
  bool leaves_out(const std::filesystem::path& entry) {
    const bool out = excludes(entry);
    if (out) ++count_;
    return out;
  }
  std::size_t count() const { return count_; }

 private:
  std::vector<std::string> folders_;
  std::vector<permissions::FileIdentity> linked_keys_;  // the key files that have other names
  std::string root_;
  std::string real_root_;
  bool active_ = false;        // a settings folder may be met below the root
  bool root_cleared_ = false;  // the root lies in a settings folder and the call was cleared for it
  std::size_t count_ = 0;
};

// "[N paths left out: in the user's settings folder]", or "" for none.
std::string settings_left_out_note(std::size_t count);

}  // namespace tevra::tools
