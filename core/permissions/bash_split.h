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

struct BashSplit {
  // Each trimmed and non-empty; nested commands first, then the command they stand in.
  std::vector<std::string> commands;
  // Some part of the line could not be followed for sure (an unclosed quote or substitution, a
  // here-document without its end, `case` inside a substitution, nesting too deep), so bash may
  // run commands that are not in `commands`. Callers then ask instead of allowing.
  bool uncertain = false;
};

// The simple commands of a command line, together with every command bash would run inside it:
// substitutions ($(..), backquotes, $((..)), process substitutions) wherever they stand, inside
// ${..} at any depth, double quotes, here-strings, redirection targets and unquoted
// here-documents. Separators are ; & && | || and line breaks outside quotes (a backslash before a
// line break continues the line, and &> >& <& are redirections); comments and here-document
// bodies are not commands. A line in which nothing separates comes back whole.
BashSplit bash_split(std::string_view command_line);

// `bash_split(...).commands`: empty only for a blank line.
std::vector<std::string> bash_split_commands(std::string_view command_line);

// The words of a simple command split at white space, with surrounding quotes removed.
std::vector<std::string> bash_words(std::string_view simple_command);

// The words of a simple command as bash reads them: quotes and escapes removed, redirections
// (with their fd numbers and targets) and comments left out. A word holding an expansion keeps
// its text ("$x", "$(cmd)").
std::vector<std::string> bash_command_words(std::string_view simple_command);

// The tail of `words` starting at the first word that is not a wrapper (assignments, sudo,
// nohup, nice, time, timeout with its duration, env with its assignments).
std::span<const std::string> bash_skip_wrappers(std::span<const std::string> words);

// NAME=value with NAME of ASCII letters, digits and "_"; never a word starting with "-".
bool is_env_assignment(std::string_view word);

}  // namespace tevra::permissions
