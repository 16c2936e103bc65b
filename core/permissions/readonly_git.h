// Whether a git command of a shell line could start a program that git's configuration names (a
// file-system monitor, an external diff, a text conversion or clean filter, a hook run when the
// index is refreshed, a transport or credential helper, the commands of its submodules), in any
// place git reads it from: the system, the user's (~/.gitconfig, the XDG file, GIT_CONFIG_GLOBAL),
// files they include (conditionally too), the repository and its worktree, and the environment
// (GIT_CONFIG_COUNT/KEY/VALUE, GIT_CONFIG_PARAMETERS). Such a command runs a program no rule was
// shown: the read-only shortcut does not carry it, and rules and hook conditions take it as a part
// that could be any program. Used by the tool-call dispatcher, rule evaluation and the hook runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/bash_forms.h"

namespace tevra::permissions {

// A simple command of a line (as bash_split_both gives it) holding such a git command.
struct GitProgramFinding {
  std::string part;
  // What git would start, for the user and the model: "core.fsmonitor in /home/u/.gitconfig",
  // "a post-index-change hook in /r/.git/hooks", "git's configuration could not be read".
  std::string why;
};

// Each simple command of `command_line` with a git command that, run where the line runs it (the
// working folder, or a folder a `cd` or `git -C` of the line names), may start such a program for
// what that command does and does not turn it off (--no-ext-diff, --no-textconv,
// --ignore-submodules=all). git itself says what it reads, run so that it starts nothing; what it
// said is kept until a file it read, or would read, changes. A folder the line names in a way the
// text does not settle, or settings that cannot be read, may start one. None at once for a line
// without git. The `filter.lfs` programs `git lfs install` writes are git-lfs's own, not a choice
// of the settings: they start nothing else.
std::vector<GitProgramFinding> git_commands_starting_configured_programs(std::string_view command_line,
                                                                         std::string_view working_dir);

// Whether git_commands_starting_configured_programs finds any.
bool git_command_may_start_configured_programs(std::string_view command_line, std::string_view working_dir);

// Each part of `line` (bash_line_subjects of `command_line`) holding such a git command becomes a
// part that could be any program (its forms gain one that is kUnknownText alone); `why` gets, per
// part, what git would start (empty for the others).
void mark_git_configured_programs(ShellLineSubjects& line, std::string_view command_line, std::string_view working_dir,
                                  std::vector<std::string>* why = nullptr);

}  // namespace tevra::permissions
