// What git itself may run, as the command forms (bash_forms.h) read a git command: its own
// commands (any other name may be an alias or a program on the path), its global options, the
// options of its commands that start a program or run a line, the settings that name a program and
// the variables that do.
#pragma once

#include <string>
#include <string_view>

namespace tevra::permissions {

// One of git's own commands ("push", "clean" ...), which no alias can replace.
bool git_command(std::string_view name);

// A variable that names a program git runs (GIT_PAGER, GIT_SSH_COMMAND ...), set in front of it.
bool git_program_variable(std::string_view name);

// git's global options in the option-list syntax of bash_known.h (git reads them exactly).
std::string_view git_global_options();

// Whether an option word of git command `sub` (with the word after it) starts a program or runs a
// line: any abbreviation of one counts, as git's option parser takes unique prefixes.
bool git_option_runs_code(std::string_view sub, const std::string& word, std::string_view next);

// A configuration key whose value names a program git starts (or another file of settings).
bool git_key_names_program(std::string key);

}  // namespace tevra::permissions
