// The files a hook command may run or read as a program, read the way bash reads the command: each
// word settled (bash_settle.h), each simple command's program found as bash finds it (a path, or
// the first of the PATH's folders that holds it: every folder before it is a place where a file
// would be found first), the wrappers in front skipped by their options (env, exec, command,
// nohup, nice, timeout, time, stdbuf, setsid, xargs), and what each program that reads a program
// reads: the shells' script, `--rcfile` and BASH_ENV, the interpreters' script past their options
// (python, node, perl, ruby, php, lua, deno, bun, Rscript, tclsh), `-f` files of awk, sed, make
// and jq (make's default makefiles, jq's ~/.jq), a file sourced, a package's scripts (npm, npx),
// the code `sh -c` and eval are given, and standard input where an interpreter reads its program
// there (a `<` redirection, or the files the commands before it in a pipe read). What a program
// does with its other arguments is its own. A word in such a place that the line does not settle
// (`$DIR/x.sh`, `$(cat f)`, a glob) cannot be placed: it is returned as written, and the start
// names the hook.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

struct HookCommandFiles {
  std::vector<std::filesystem::path> files;  // absolute, normalised, each once
  std::vector<std::string> unplaced;         // words as written, each once
};

// `cwd`: where the hook runs; `home`: the home folder "~" and $HOME stand for.
HookCommandFiles hook_command_files(std::string_view command, const std::filesystem::path& cwd,
                                    const std::filesystem::path& home);

}  // namespace tevra::permissions
