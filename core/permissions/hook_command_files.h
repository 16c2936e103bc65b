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
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace tevra::permissions {

struct HookCommandFiles {
  std::vector<std::filesystem::path> files;  // absolute, normalised, each once
  std::vector<std::string> unplaced;         // words as written, each once
  // The scripts the line's own commands hand an interpreter as its program, by a word that holds
  // no expansion (not those of code given with -c or eval).
  struct Script {
    std::string interpreter;  // the program word as written
    std::string word;         // the script's word as written
    std::filesystem::path path;
    std::vector<std::string> extensions;  // what the interpreter adds to the name
    bool searched = false;                // a name without a folder may be looked up elsewhere (bash, perl -S)
  };
  std::vector<Script> scripts;
};

// `cwd`: where the hook runs; `home`: the home folder "~" and $HOME stand for.
HookCommandFiles hook_command_files(std::string_view command, const std::filesystem::path& cwd,
                                    const std::filesystem::path& home);

// Why a hook command can be seen never to start what it names, so that bash ends it at once with
// 126 or 127 (or the interpreter with its own error) and the hook says nothing: a command that is
// only a comment; where the line is one simple command, its program (the first word after the
// assignments) named by a path that is not there, is a folder, is not executable or whose `#!`
// names an interpreter that is not there, or named by a name the hook's PATH does not hold; and
// the script a known interpreter is given (hook_command_files) that is not there. A word holding
// an expansion, a glob or `~`, a name a function or BASH_ENV may define, and a line of more than
// one command are not judged. `cwd` as for hook_command_files. `program_dirs`: folders the hook's
// PATH gains besides the user's (the plugins' `bin/` folders, when not yet set for the session).
std::optional<std::string> hook_command_start_fault(std::string_view command, const std::filesystem::path& cwd,
                                                    const std::filesystem::path& home,
                                                    std::span<const std::filesystem::path> program_dirs = {});

}  // namespace tevra::permissions
