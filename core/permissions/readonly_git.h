// Whether a read-only git command could still start a program that the repository's own
// configuration names (a file-system monitor, an external diff, a text conversion or clean
// filter, a hook run when the index is refreshed, a transport or credential helper, the commands
// of its submodules). The read-only shortcut lets a git command run without asking only when it
// cannot. Used by the tool-call dispatcher.
#pragma once

#include <string_view>

namespace tevra::permissions {

// True when some git command of the line, run in `working_dir`, may start such a program: the
// repository's settings (its own and worktree scope; the user's and the system's are the user's
// choice) name one for what that command does and the command does not turn it off
// (--no-ext-diff, --no-textconv, --ignore-submodules=all). Reads the settings with git itself,
// as pavix runs git for its own work; when they cannot be read, true. False at once for a line
// without git.
bool git_command_may_run_repository_programs(std::string_view command_line, std::string_view working_dir);

}  // namespace tevra::permissions
