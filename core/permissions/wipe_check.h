// Recognises a shell command line that removes the home folder, the root folder or a folder above
// either, however it is spelt: flags in any order or grouping, "--", quotes, ~, $HOME, ${HOME},
// a trailing "/", "/." or "/*", wrappers, `find ... -delete` or `-exec rm`, `rsync --delete`.
// Used by the risk classifier, whose critical finding run_bash refuses in every mode.
#pragma once

#include <string_view>

namespace tevra::permissions {

// True when some command of the line recursively removes "/", the home folder ($HOME, else the
// password database's), a parent of either, or another user's home folder ("~name").
bool wipes_home_or_root(std::string_view command_line);

}  // namespace tevra::permissions
