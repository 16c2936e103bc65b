// Settling: the value bash gives each word of a shell line, for the small core the analysis knows
// exactly (kSettledCore, the one table of it; the README repeats it), walked over the line's
// structure (bash_syntax.h) in the order bash runs it. Everything outside the core is unknown
// from where it stands on: a word the core does not settle stays as written (`expands`), and
// each check takes it at its worst. The command forms (bash_forms.h), the mentions of paths
// (bash_mentions.h) and the removal check (wipe_check.h) read words only through this step.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/permissions/bash_split.h"
#include "core/permissions/bash_syntax.h"

namespace tevra::permissions {

// One row of what the analysis settles exactly.
struct SettledRow {
  std::string_view what;     // the spelling
  std::string_view settles;  // what it settles to, and where
};
// The core, in one place. Anything a row does not name is unknown from where it stands on.
std::span<const SettledRow> settled_core();

// What the shell the line runs in holds at one point of the line, as far as the core knows it.
struct ShellState {
  // A value a variable may hold: text, where digits an expansion gives stand between kDigits
  // marks; `pattern`: it came from a glob, so it is a pattern where a program is named.
  struct Value {
    std::string text;
    bool pattern = false;
    bool operator==(const Value&) const = default;
  };
  // A variable of the line: the values it may hold here (several for a loop's variable), or
  // nullopt when the core does not know it. A name not here holds what the environment gives it.
  std::map<std::string, std::optional<std::vector<Value>>, std::less<>> vars;
  bool vars_lost = false;  // every variable not in `vars` is unknown too
  // Where the shell is: the folder as the kernel has it (links resolved) and as $PWD says it;
  // empty when not settled.
  std::string folder;
  std::string pwd;
  bool names_lost = false;  // a command name may run something else than it says (alias, hash ...)
  bool globs_lost = false;  // how globs expand is not settled
  bool null_globs = false;  // nullglob (or failglob): a glob that matches nothing gives nothing
  bool integers = false;    // a variable may have the integer attribute: assignments evaluate
  bool in_function = false;
  std::set<std::string> functions;  // defined so far
  std::set<std::string> numbers;    // names arithmetic gave a number (unknown as text)
  bool operator==(const ShellState&) const = default;
};
inline constexpr char kDigits = '\x1e';

// One simple command bash may run (or an arithmetic command, a [[ ]] test), in the order of the
// line, with the state it runs in.
struct SettledCommand {
  enum class Kind : std::uint8_t { kSimple, kArithmetic, kCondition };
  Kind kind = Kind::kSimple;
  std::string written;  // as the line spells it
  ShellWords parsed;    // its words and redirections as written
  // Each way bash may expand its words (assignments in front included): quotes removed, what the
  // core settles put in, the words a value splits into apart; a word it cannot settle stays as
  // written (`expands`); one whose only expansions give digits keeps them. Globs stay (expand_glob).
  std::vector<std::vector<ShellWord>> ways;
  std::vector<ShellRedirection> redirections;  // targets settled (each way a target may take)
  std::string folder;                          // "" when not settled
  bool piped = false;                          // its standard input may be a pipe
  bool names_lost = false;                     // its program name may run something else
  bool in_function = false;
  bool no_reads = false;  // a builtin that reads no file its words name (echo, cd, test ...)
  bool nested = false;    // in a substitution, or a line eval or a trap hands bash
  // The pipeline it stands in (one number per pipeline of the line; 0 for none) and its stage.
  std::size_t pipeline = 0;
  std::size_t stage = 0;
  std::shared_ptr<const ShellState> state;
};

// Code bash evaluates where the core cannot follow it: a name inside arithmetic whose value is
// not a number, an expansion that evaluates a value (${!x}, ${x@P}, a subscript naming a
// variable). Each could run any program.
struct SettledCode {
  std::string written;
};

class ShellSettling {
 public:
  // A line run from `working_dir` (empty: this process's own folder).
  ShellSettling(std::string_view line, std::string_view working_dir);
  // A line another line runs: `same_shell` (eval, a trap, an alias) in the state `at`; otherwise
  // (sh -c, a program's shell line) a new shell from the environment, in `at`'s folder.
  ShellSettling(std::string_view line, const ShellSettling& outer, const ShellState& at, bool same_shell);
  // The same for a line another line runs from `folders` (a hook's line, an older caller).
  ShellSettling(std::string_view line, const ShellSettling& outer, std::span<const std::string> folders);

  const std::vector<SettledCommand>& commands() const { return commands_; }
  const std::vector<SettledCode>& code() const { return code_; }
  // The parser could not follow the line for sure: it could run anything.
  bool uncertain() const { return uncertain_; }
  // The line hands some command text to read beside its words (a here-document or here-string, a
  // redirection of input from a descriptor, a process substitution, a coprocess).
  bool feeds_input() const { return feeds_; }
  const std::set<std::string>& functions() const { return functions_; }

  // The words of a field settled as the state at the line's end (and every state before it)
  // agrees: for callers that hold words rather than a command of commands().
  std::vector<std::vector<ShellWord>> settle(std::span<const ShellWord> words,
                                             std::span<const std::string> folders) const;
  ShellWord settle_one(const ShellWord& word, std::span<const std::string> folders) const;
  std::vector<ShellWord> settle_each(const ShellWord& word, std::span<const std::string> folders) const;
  // The folders a simple command (as bash_split cuts it) may run in; "" for one not settled.
  std::vector<std::string> folders_of(std::string_view simple_command) const;

  // The names an unquoted glob of a settled word matches in `folder`, as bash expands it (the word
  // itself when nothing matches); nullopt when that cannot be told for sure (the folder is not
  // settled, the line changes how globs expand, an extended glob, too many names).
  std::optional<std::vector<ShellWord>> expand_glob(const ShellWord& word, std::string_view folder) const;

  // Whether a name the line itself may make (a copy, a link, anything a command of it writes
  // with a program beside it) is `word` (settled; `program`: a program bash starts, which a bare
  // name finds on the PATH, or on `path` where the line set one) in `folder`: what runs there is
  // not what the name says.
  bool made_here(std::string_view word, std::string_view folder, bool program = false,
                 std::optional<std::string_view> path = std::nullopt) const;

  // Each value `name` may hold at the line's end; nullopt when not settled.
  std::optional<std::vector<std::string>> values_of(std::string_view name) const;

  std::string_view home() const { return home_; }
  const ShellState& start() const { return *start_; }
  const ShellSettling* outer() const { return outer_; }

  // The paths the line's commands name (bash_mentions.h reads them): each settled word and
  // redirection target of each command that may read files, with its folder.
  struct Mention {
    ShellWord word;
    std::string folder;  // "" when not settled
    std::size_t command = 0;
    bool program = false;  // the word names the program bash starts
    bool target = false;   // a redirection's target
    bool writes = false;   // a redirection that writes
    bool code = false;     // text a program reads as code or data (a here-document)
    bool value = false;    // the value of an assignment alone: read where it is used
  };
  const std::vector<Mention>& mentions() const { return mentions_; }

 private:
  friend class LineWalk;
  const ShellSettling* outer_ = nullptr;
  std::string line_;  // the whole line, as the outermost settling was given it
  std::string home_;
  std::shared_ptr<const ShellState> start_;
  std::shared_ptr<const ShellState> end_;  // merged over every state of the line
  std::vector<SettledCommand> commands_;
  std::vector<SettledCode> code_;
  std::vector<Mention> mentions_;
  std::set<std::string> functions_;
  bool uncertain_ = false;
  bool feeds_ = false;
  std::size_t pipelines_ = 0;
  void run(std::string_view line, ShellState state);
};

// The value a command of the line finds in its environment (run_bash's own settings over pavix's);
// nullopt when not settled (a variable bash sets itself).
std::optional<std::string> environment_value(std::string_view name);

// Brace expansion as bash does it, alternatives ("a{b,c}") and sequences ("{1..3}") at any depth;
// a backslash keeps the character after it. nullopt when it would give too many words.
std::optional<std::vector<std::string>> expand_braces(const std::string& text, int depth = 0);

// An expansion (as written) that gives digits whatever the line holds: a command that prints a
// number ($(nproc)), arithmetic on numbers, $#, $?, $$, ${#name}, $PPID ...; never empty.
bool expansion_gives_number(std::string_view expansion);
// A word every expansion of which gives digits.
bool settled_word(const ShellWord& w);
// The path a word wholly of expansion `e` names where `e` is `$(mktemp)` settled (bash_settle.cc's
// core): a new file no path named before the line ran, never a folder above another; nullopt
// otherwise. The expansion stands in it as it does in the word.
std::optional<std::string> new_file_path(std::string_view e);
// A settled word with "0" in the place of each expansion.
ShellWord with_digits_as_zero(const ShellWord& w);

// Folders whose programs are the system's own (/bin, /usr/bin ...), however spelt.
bool system_program_folder(std::string_view dir);
// A path through the files of a process, read before any ".." in it is folded (/proc/self/cwd/..,
// /dev/fd/3/..): it names another file than it spells.
bool through_process_files(std::string_view path);
// Whether a bare name starts something: a builtin, a reserved word or a program on the PATH.
bool names_installed_program(std::string_view name);

}  // namespace tevra::permissions
