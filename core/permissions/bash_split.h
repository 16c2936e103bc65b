// Text scanners for shell command lines that every permission decision about `run_bash` shares:
// splitting a line into its simple commands, a simple command into words, and skipping wrapper
// words such as sudo. They never fail and never run anything. Used by rule evaluation, the
// read-only and path checks, the rule suggestions, the hook runner and `run_bash` itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/shell_text.h"

namespace tevra::permissions {

struct BashSplit {
  // Each trimmed and non-empty; nested commands first, then the command they stand in.
  std::vector<std::string> commands;
  // Some part of the line could not be followed for sure (an unclosed quote or substitution, a
  // here-document without its end, `case` inside a substitution, nesting too deep), so bash may
  // run commands that are not in `commands`. Callers then ask instead of allowing.
  bool uncertain = false;
  // Expansions that evaluate a value as code wherever they stand (${v@P}, ${!v}, a subscript or
  // offset naming a variable), as written, and the variables ${name=..} and ${name:=..} assign.
  std::vector<std::string> evaluating;
  std::vector<std::string> assigned;
  // The commands whose standard input may be a pipe: those after a "|" in their list (up to a
  // separator outside the compound command the pipe feeds), the commands of a process
  // substitution written to (>(..)), and the commands nested in them. Each as in `commands`.
  std::vector<std::string> piped;
};

// The simple commands of a command line, together with every command bash would run inside it:
// substitutions ($(..), backquotes, $((..)), process substitutions) wherever they stand, inside
// ${..} at any depth, double quotes, here-strings, redirection targets and unquoted
// here-documents. Separators are ; & && | || and line breaks outside quotes (a backslash before a
// line break continues the line, and &> >& <& are redirections); comments and here-document
// bodies are not commands. A line in which nothing separates comes back whole.
BashSplit bash_split(std::string_view command_line);

// The same commands with each simple command kept whole: a substitution inside a word (unquoted
// `$(..)`, backquotes, `<(..)`) stays in the word it belongs to instead of cutting the command in
// two, so that `$(echo rm) x` comes back as itself and not as "x". The nested commands are still
// reported, before the command that holds them.
BashSplit bash_split_whole(std::string_view command_line);

// `bash_split(...).commands`: empty only for a blank line.
std::vector<std::string> bash_split_commands(std::string_view command_line);

// The commands of bash_split, then those of bash_split_whole that it does not hold already: what
// rules and path checks look at, so that neither way of cutting a line hides a command.
std::vector<std::string> bash_split_both(std::string_view command_line);

// The words of a simple command split at white space, with surrounding quotes removed.
std::vector<std::string> bash_words(std::string_view simple_command);

// The words of a simple command as bash reads them: quotes and escapes removed, redirections
// (with their fd numbers and targets) and comments left out. A word holding an expansion keeps
// its text ("$x", "$(cmd)").
std::vector<std::string> bash_command_words(std::string_view simple_command);

// One word of a simple command as bash reads it.
struct ShellWord {
  std::string text;      // quotes and escapes removed; expansions kept as written ("$x", "$(cmd)")
  std::string shape;     // `text` with every expansion replaced by kUnknownText
  bool quoted = false;   // some part was quoted or escaped
  bool expands = false;  // holds a parameter, command, arithmetic or process substitution
  bool globs = false;    // holds an unquoted *, ? or [
  bool braces = false;   // holds an unquoted brace expansion ({a,b}, {1..3})
  bool tilde = false;    // starts with an unquoted ~
  // Each expansion of the word as written ("$x", "${x:-y}", "$(cmd)", "`cmd`", "<(cmd)"), in order.
  std::vector<std::string> expansions;
  // Of each expansion, where the settling proved it: it gives digits (bash_settle.h).
  std::vector<bool> digits;
  // For each byte of `text`: 'u' an unquoted literal, 'q' a quoted or escaped one, 'e' part of an
  // unquoted expansion, 'E' of one inside double quotes. Empty for a word made other than by
  // bash_shell_words (a plain word of literal text).
  std::string quoting;
  bool filled = false;  // holds a placeholder a program fills as it runs (find -exec's {}, xargs -I's)
};

struct ShellRedirection {
  std::string op;  // without its descriptor: ">", ">>", ">|", "<", "<>", "&>", "&>>", ">&", "<&", "<<", "<<-", "<<<"
  ShellWord target;
  std::string fd_variable;           // {name}> : the variable that gets the descriptor's number, as written
  std::vector<std::string> folders;  // where the command runs, once the command forms settled it
};

struct ShellWords {
  std::vector<ShellWord> words;
  std::vector<ShellRedirection> redirections;
};

// bash_command_words with what each word holds, and the redirections apart.
ShellWords bash_shell_words(std::string_view simple_command);

// The tail of `words` starting at the first word that is not a wrapper (assignments, sudo,
// nohup, nice, time, timeout with its duration, env with its assignments).
std::span<const std::string> bash_skip_wrappers(std::span<const std::string> words);

// NAME=value with NAME of ASCII letters, digits and "_"; never a word starting with "-".
bool is_env_assignment(std::string_view word);

}  // namespace tevra::permissions
