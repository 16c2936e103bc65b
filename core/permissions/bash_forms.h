// The spellings of one shell command that deny rules, ask rules and hook conditions are matched
// against, so that `command rm`, `/bin/rm`, `FOO=1 rm`, `xargs rm` or `git -C . push` cannot slip
// past a rule on `rm` or `git push`, and the commands each simple command runs, for the path
// checks. Allow rules never use the forms: they match the command as written, so these forms can
// only make more calls ask or be refused. Used by rule evaluation, the hook runner and the path
// analysis.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/bash_settle.h"
#include "core/permissions/bash_split.h"

namespace tevra::permissions {

// The name a program word runs: the part after its last "/" ("/usr/bin/git" gives "git").
std::string_view bash_program_name(std::string_view word);

// One program bash runs for a simple command, with its arguments: words[0] is the program as
// written (wrappers, assignments and reserved words in front of it left out).
struct ShellRun {
  std::vector<ShellWord> words;      // settled (bash_settle.h)
  bool more_args = false;            // xargs adds words read from its input after these
  std::vector<std::string> folders;  // where it runs ("" for a folder the line does not settle)
  std::vector<ShellWord> reads;      // files a wrapper in front of it reads (xargs -a)
  // find -exec's command: the folders the names its {} stands for lie below (absolute; a word of
  // them may be one the line does not settle).
  std::vector<ShellWord> names_below;
};

struct ShellCommandAnalysis {
  std::vector<std::string> forms;              // see bash_command_forms
  std::vector<ShellRun> runs;                  // every program whose name the text gives, payloads included
  std::vector<ShellRedirection> redirections;  // of the command and of the lines it runs
  bool defines_alias = false;                  // `alias name=...`: later commands may not be what they say
  // Some program of the command could be any program: a known one (bash_known.h) is given an
  // option the analysis does not list; one it does not know is given what no word shows (inline
  // code, a word made when the line runs, a descriptor, input the line feeds it); or bash
  // evaluates one of its words as code (a subscript, an arithmetic name, ${!x}, a prompt or
  // hash-table variable ...). Its forms then hold one that is kUnknownText alone.
  bool any_program = false;
  // A shell or interpreter runs a program text that the line does not spell (read from standard
  // input or a descriptor, or made by an expansion): whatever it does, no check can see.
  bool hidden_program = false;
  // A program the analysis does not know runs, judged by the words its line spells: each may be
  // a command it starts, a file it reads or writes.
  bool words_judged = false;
  // make expands its own syntax ($(shell ...)) in the values of the variables it gets from its
  // line and its environment. The command runs make; it may start make in turn (a developer tool,
  // a script, a program the analysis does not know); it gives a variable a value holding make's
  // syntax; it gives one a value made as the line runs (read, a command's output ...).
  bool runs_make = false;
  bool may_run_make = false;
  bool make_syntax = false;
  bool unsettled_value = false;
  // The values the command gives variables for what follows it (assignments of their own,
  // export, declare ...), which programs it starts later may read from their environment.
  std::vector<ShellWord> assigned_values;
};

// The simple command as written (trimmed), then the command bash runs: quotes removed, leading
// assignments, redirections and reserved words (!, {, if, then, do ...) left out, wrappers
// (command, builtin, env, exec, nice, nohup, time, xargs, sudo, timeout ... with their options)
// skipped, and the program's path reduced to its name; git without its global options (-C, -c,
// --no-pager ...). Payloads are forms of their own: the lines run by eval, `sh -c`, trap, watch,
// `su -c`, an alias or a git alias, the commands of find -exec and `git bisect run`, literal
// awk system() calls. Where the program cannot be named from the text (an expansion, a glob or a
// brace in the command word, a shell or interpreter fed on standard input or given inline code,
// awk that pipes, a git alias or a program set with `git -c`), a form holds kUnknownText in its
// place; so does a form whose arguments hold expansions. Distinct and non-empty.
std::vector<std::string> bash_command_forms(std::string_view simple_command);

// The forms together with the programs the command runs and its redirections, its words settled
// as the command alone settles them, or as one command of a settled line (bash_settle.h).
ShellCommandAnalysis bash_analyze_command(std::string_view simple_command);
ShellCommandAnalysis bash_analyze_command(const SettledCommand& command, const ShellSettling& line);

// Every simple command of a line, each with its forms, for rule evaluation and hook conditions:
// the splitter's commands (bash_split) and each command kept whole (bash_split_whole). After a
// command that defines an alias, every command also has a form that is all kUnknownText; so has
// one that may start make when another gives a variable a value holding make's syntax, and one
// that runs a program the analysis does not know that reads what the line feeds it (a pipe, a
// here-document, a descriptor).
struct ShellLineSubjects {
  struct Part {
    std::string written;
    std::vector<std::string> forms;  // `written` first
    bool any_program = false;        // see ShellCommandAnalysis
  };
  std::vector<Part> parts;
  bool uncertain = false;  // bash_split could not follow the line for sure
};
// `working_dir`: where the line runs (empty: this process's folder), against which globs expand.
ShellLineSubjects bash_line_subjects(std::string_view command_line, std::string_view working_dir = {});

}  // namespace tevra::permissions
