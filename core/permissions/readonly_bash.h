// The read-only shortcut for shell commands: a conservative test that a command line only looks
// at things (ls, cat, git log, rg ...) with arguments it understands, so the tool-call dispatcher
// may run it without asking when no permission rule decided the call.
#pragma once

#include <string_view>

namespace tevra::permissions {

// False when TEVRA_READONLY_BASH_AUTOALLOW is "0", "false", "no" or "off" (trimmed, any case).
// Read again at every call.
bool read_only_autoallow_enabled();

// True only when every simple command of the line is a known read-only command with accepted
// flags, with no substitution, no unquoted line break, and no redirection except to /dev/null.
bool is_read_only_command(std::string_view command);

}  // namespace tevra::permissions
