// The spellings of one shell command that deny rules, ask rules and hook conditions are matched
// against, so that `command rm`, `/bin/rm`, `FOO=1 rm` or `xargs rm` cannot slip past a rule on
// `rm`. Allow rules never use them: they match the command as written, so these forms can only
// make more calls ask or be refused. Used by rule evaluation and the hook runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

// The simple command as written (trimmed), then the command bash runs: quotes removed, leading
// assignments, redirections and reserved words (!, {, if, then, do ...) left out, the wrappers
// command, env, exec, nice, nohup, time, xargs, sudo and timeout (with their options) skipped,
// and the program's path reduced to its name. For eval and `sh -c` (bash, dash ...) the forms
// of every command of the line they run follow. Distinct and non-empty.
std::vector<std::string> bash_command_forms(std::string_view simple_command);

}  // namespace tevra::permissions
