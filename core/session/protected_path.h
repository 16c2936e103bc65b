// Tells whether a path lies in a system folder or in one of the user's credential folders, so
// that writers of user-named targets (the session export, the file tools) can refuse it. A pure
// comparison of path text: no file is touched and no link is followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tevra::session {

// "system directory" under /etc, /usr, /bin, /sbin or /System; "sensitive home directory" under
// ~/.ssh, ~/.gnupg or ~/.aws; nullopt otherwise. Components match whole ("/etcx" is not /etc). A
// relative path is judged after joining it to the current folder (nullopt when that is unknown).
std::optional<std::string> dangerous_dir_reason(const std::filesystem::path& path);

}  // namespace tevra::session
