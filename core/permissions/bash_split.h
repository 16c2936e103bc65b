// Text scanners for shell command lines that every permission decision about `run_bash` shares:
// splitting a line into its simple commands, a simple command into words, and skipping wrapper
// words such as sudo. They never fail and never run anything. Used by rule evaluation, the
// read-only and path checks, the rule suggestions, the hook runner and `run_bash` itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

// The simple commands of a command line, each trimmed and non-empty, nested commands ($(..),
// backquotes, subshells) included. Separators are ; & && | || and line breaks outside quotes; a
// backslash before a line break continues the line. Empty only for a blank line; a line in which
// nothing separates comes back whole.
std::vector<std::string> bash_split_commands(std::string_view command_line);

// The words of a simple command split at white space, with surrounding quotes removed.
std::vector<std::string> bash_words(std::string_view simple_command);

// The tail of `words` starting at the first word that is not a wrapper (assignments, sudo,
// nohup, nice, time, timeout with its duration, env with its assignments).
std::span<const std::string> bash_skip_wrappers(std::span<const std::string> words);

// NAME=value with NAME of ASCII letters, digits and "_"; never a word starting with "-".
bool is_env_assignment(std::string_view word);

}  // namespace tevra::permissions
