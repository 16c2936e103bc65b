// What a word of a shell line may stand for that no line can change: the digits bash or a command
// prints, the folder $(pwd) gives, what a repository's own files say, the words braces give, what
// the environment run_bash gives a command holds; and what a name finds: a program on the PATH, a
// folder of the system's programs, another process's files. The settling (bash_settle.h) reads
// words through these, the command forms and the places a line reaches judge by them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/bash_split.h"

namespace tevra::permissions {

// The known values: an expansion (as written) that gives digits whatever the line holds (a command
// that prints a number such as $(nproc), arithmetic on numbers, $#, $?, $$, ${#name}, $PPID ...),
// never empty.
bool expansion_gives_number(std::string_view expansion);

// A word every expansion of which gives digits: it is what it spells, with numbers in those places.
bool settled_word(const ShellWord& w);

// A settled word with "0" in the place of each expansion: what it is judged as wherever its words
// matter (a command's start, a line inside it). No word is skipped for holding a number.
ShellWord with_digits_as_zero(const ShellWord& w);

// `text` with the expansions that always give digits put as "0": ${#name}, ${#name[@]}, ${#@},
// $#, $? and $$.
std::string with_numbers_expanded(std::string_view text);

// $(pwd) or `pwd`: the folder the command runs in.
bool prints_folder(std::string_view expansion);

// The command of $(...) or `...`, as written; empty for another expansion.
std::string_view substituted_command(std::string_view expansion);

// What `git rev-parse --show-toplevel`, `git branch --show-current` or `git rev-parse --abbrev-ref
// HEAD` prints in `folder`, read from the repository's own files; nullopt for another command, or
// where git's answer could differ (no repository, GIT_DIR set, a HEAD it cannot read).
std::optional<std::string> repository_value(std::string_view expansion, const std::string& folder);

// $NAME or ${NAME}: the name; empty otherwise.
std::string_view plain_variable(std::string_view expansion);

// The value a command of the line finds in its environment (run_bash's own settings over pavix's);
// nullopt when not settled (a variable bash sets itself).
std::optional<std::vector<std::string>> environment_values(std::string_view name);

// Brace expansion as bash does it, alternatives ("a{b,c}") and sequences ("{1..3}") at any depth;
// a backslash keeps the character after it. nullopt when it would give too many words.
std::optional<std::vector<std::string>> expand_braces(const std::string& text, int depth = 0);

// Whether a bare name starts something: a builtin, a reserved word or a program on the PATH (a
// PATH that holds a relative folder may find anything).
bool names_installed_program(std::string_view name);

// Whether a pattern without "/" may expand to the name of a program bash would start: a builtin,
// a reserved word, or a program on the PATH.
bool bare_glob_names_program(const std::string& pattern);

// Folders whose programs are the system's own (/bin, /usr/bin, git's own ...), however spelt ("//",
// "/./", ".." folded): a path there names the program of that name.
bool system_program_folder(std::string_view dir);

// A path through the files of a process, read before any ".." in it is folded: a folder of
// /proc followed by root, cwd, fd, fdinfo, exe, map_files or "..". It names another folder or file
// than it spells: any file.
bool through_process_files(std::string_view path);

}  // namespace tevra::permissions
