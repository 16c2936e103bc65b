// Putting a copied folder in place: the copy that takes only regular files and folders, and the
// replacement that never leaves the destination without a complete folder (stage the copy, move
// the old one aside, rename the new one in, delete the old one; put the old one back on failure).
// Used by the install_skill tool and the plugin installer.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tevra::skills::install {

// The rule for a name that becomes a folder of its own (a skill, a plugin, a marketplace): not
// empty, an ASCII letter or digit first, then ASCII letters, digits, '.', '_' and '-'. Nothing it
// accepts is "..", "~", a path or a terminal control sequence.
bool is_identifier(std::string_view text);

// Copies `source` into `destination` (created with its parents). Regular files are copied by
// content (an existing file replaced) and folders recursively; links, FIFOs, sockets and devices
// are passed over, so a special file in a source can neither hang nor redirect the copy. The
// first failure ends it; its text is the system's ("Permission denied (os error 13)").
std::expected<void, std::string> copy_folder_tree(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

// Makes `target` a copy of `source`: copies to `staging` (a fresh sibling of the target), moves an
// existing target to `aside`, renames the staging copy to the target and deletes what was moved
// aside. On a failure the staging copy is deleted and the old target, when it was moved, is put
// back. Removal never follows a link.
std::expected<void, std::string> replace_with_staged_copy(const std::filesystem::path& source,
                                                          const std::filesystem::path& target,
                                                          const std::filesystem::path& staging,
                                                          const std::filesystem::path& aside);

}  // namespace tevra::skills::install
