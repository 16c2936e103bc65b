// The programs the shell analysis knows: those that never run their arguments or their input as
// commands (with the options they may take for that to hold), and the wrappers whose operands are
// a command of their own. A known program given an option its list does not name could be any
// program; a program outside this list is judged by the words its line spells (bash_forms.h).
// Used by the command forms (bash_forms.h) and the shell effects (bash_effects.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/bash_split.h"

namespace tevra::permissions {

enum class KnownKind : std::uint8_t {
  kInert,    // none of its options makes it run a command; every option is accepted
  kListed,   // runs no command with the options its option list names; another option is unknown
  kWrapper,  // runs the command its operands spell (after `positional` words)
  // A developer tool (test runner, compiler, build tool, package manager, linter, container or
  // cloud command line): no option its own help lists runs a program, except those named in
  // `code_options` (code or a setting that names a program: the part could be any program) and
  // `command_options` (their value is a command line); what it may start otherwise is what one of
  // its words spells, or what files hold.
  kDevTool,
};

struct KnownProgram {
  std::string_view name;
  KnownKind kind = KnownKind::kInert;
  // Space-separated: "-x" a short option, "-x:" one that takes a value (attached or the next
  // word), "--name" a long option, "--name=" one that takes a value ("=value" or the next word),
  // "--name=?" one whose value may only be attached. Long options match by unique prefix.
  std::string_view options;
  std::uint8_t positional = 0;  // kWrapper: words between the options and the command
  bool options_first = false;   // options end at the first operand (wrappers, xargs)
  // kDevTool: option names without their dashes, space-separated; "name*" names every option
  // that starts so. Long options match by unique prefix (as most of these tools read them).
  std::string_view code_options = "";
  std::string_view command_options = "";
  // kDevTool: the subcommands a run has shown; another first operand (a plugin, a project's
  // script) is judged by the tool's words as a program the analysis does not know, unless it
  // writes settings that name programs. Empty when the tool takes no subcommands.
  std::string_view subcommands = "";
};

// Every entry of the known table, for the walk that runs each with each option.
std::span<const KnownProgram> known_programs();

// The entry of a program name (the part after the last "/"), or nullptr.
const KnownProgram* known_program(std::string_view name);

// False when `program` takes subcommands and `sub` (its first operand) is not one on its list;
// true for every other program.
bool known_subcommand(std::string_view program, std::string_view sub);

// Whether `word` (an option of a developer tool) names one of `list` (see code_options).
bool dev_option_listed(std::string_view list, std::string_view word);

// Options with which npx and `npm exec` run more than the command their words name (in the
// workspaces, or with packages' install scripts let run): the walk saw each.
inline constexpr std::string_view kNpmExecCodeOptions =
    "w workspace workspaces include-workspace-root allow-scripts strict-allow-scripts dangerously-allow-all-scripts";

// sed's options, as scan_options reads them.
inline constexpr std::string_view kSedOptions =
    "-n --quiet --silent -e: --expression= -f: --file= -i:: --in-place=? -l: --line-length= -E -r "
    "--regexp-extended -s --separate -z --null-data --zero-terminated -u --unbuffered --posix --sandbox "
    "--debug --follow-symlinks -b --binary";

// The variables a line may set in front of a developer tool (NODE_ENV, CI, GOOS ...): none names
// a program or holds options or code the tool runs.
bool developer_variable(std::string_view name);
std::span<const std::string_view> developer_variables();

// Variables a developer tool reads as a list rather than a command: the folders and archives a
// program loads modules from (PYTHONPATH, split at ":"), the lint levels a compiler is given
// (RUSTFLAGS, split at blanks: -D warnings). The forms judge a settled value piece by piece.
enum class ValueList : std::uint8_t { kNone, kSearchPath, kLintLevels };
ValueList developer_value_list(std::string_view name);

// An interpreter's options, by what each does (space-separated, dashes included): options that
// take no value, options that take one (attached or the next word), options whose value is a
// program text, options that run a named module, and options that read a program from standard
// input. Any other option is unknown. Perl's letters are read by the forms themselves.
struct InterpreterSpec {
  std::string_view name;
  std::string_view plain;
  std::string_view value;
  std::string_view code;
  std::string_view module = "";
  std::string_view console = "";
  std::string_view alone = "";  // options after which it runs no program at all (--version)
  // Options (of `value` or `module`) whose value names a file the interpreter reads as code, as
  // its environment or as its settings: named at a descriptor or standard input, it holds what
  // the line feeds there.
  std::string_view files = "";
};
const InterpreterSpec* known_interpreter(std::string_view name);
std::span<const InterpreterSpec> known_interpreters();

// The modules `python -m` may run: each is a developer tool of the table (pytest, pip ...), or
// one that runs no code but the files it is given.
bool known_python_module(std::string_view module);
std::span<const std::string_view> known_python_modules();

// Modules of python's standard library that run code they are handed or read where the line feeds
// them (consoles, debuggers, timers, profilers, test and pickle runners), as `python -m` modules or
// run as scripts from the library's folder: any program. Another module `python -m` runs is a
// program the analysis does not know, judged by the words its line spells.
bool python_code_module(std::string_view module);

// One option word read against an option list.
struct OptionMatch {
  enum class Kind : std::uint8_t { kPlain, kValue, kUnknown, kAmbiguous };
  Kind kind = Kind::kUnknown;
  std::string_view name;  // the option's name as listed ("--signal", "-s")
};

// What `--sig`, `--sig=KILL` or `-s` names in `option_list`: long options by unique prefix (an exact
// name always wins), as getopt reads them.
OptionMatch match_long_option(std::string_view option_list, std::string_view word);
OptionMatch match_short_option(std::string_view option_list, char letter);

// The options of a program's arguments read against its option list.
struct OptionScan {
  bool unknown = false;               // an option its option list does not name, or an ambiguous prefix
  std::size_t end = 0;                // options_first: the first operand (or args.size())
  std::vector<std::size_t> operands;  // positions of the operands (after "--" too)
  // Each option met, by its listed name, with its value when it has one.
  std::vector<std::pair<std::string_view, std::optional<std::string>>> options;
  // For each of `options`: its value is made when the line runs (a process substitution, a
  // variable ...), so that what the value names is not what it spells.
  std::vector<bool> value_expands;
  // Operands before any "--" that start with an expansion: for a program that reads options after
  // its operands too, each may become any option.
  std::vector<std::size_t> option_like;
  bool has(std::string_view name) const;
};
OptionScan scan_options(std::string_view option_list, std::span<const ShellWord> args, bool options_first);

// Whether `name` with `args` unpacks an archive or applies a patch, and the word naming the folder
// it writes in (nullptr: the folder it runs in); nullopt when it writes nothing unnamed.
std::optional<const ShellWord*> unpacks_into(std::string_view name, std::span<const ShellWord> args);

// Whether git with `args` (its words after `git`) rewrites what a work tree holds in names it does
// not spell: a checkout, a reset, a stash applied, a merge; or a subcommand the line does not settle.
bool git_writes_tree(std::span<const ShellWord> args);

}  // namespace tevra::permissions
