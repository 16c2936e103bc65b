// The read-only shortcut for shell commands: a conservative test that a command line only looks
// at things (ls, cat, git log, rg ...) with arguments it understands, so the tool-call dispatcher
// may run it without asking when no permission rule decided the call.
#pragma once

#include <string_view>
#include <vector>

namespace tevra::permissions {

// False when TEVRA_READONLY_BASH_AUTOALLOW is "0", "false", "no" or "off" (trimmed, any case).
// Read again at every call.
bool read_only_autoallow_enabled();

// One program of the read-only list with every option it may take, space-separated by kind:
// options alone, options taking a count, options taking any value. Its operands are plain words.
struct ReadOnlyProgram {
  std::string_view name;  // "ls", "git log", "git config --get"
  std::string_view plain;
  std::string_view numeric;
  std::string_view value;
};
// The whole list, for the test that runs each program with each option.
std::vector<ReadOnlyProgram> read_only_programs();

// True only when every simple command of the line is a known read-only command with accepted
// flags, with no substitution, no unquoted line break, and no redirection except to /dev/null.
bool is_read_only_command(std::string_view command);

}  // namespace tevra::permissions
