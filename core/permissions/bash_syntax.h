// The structure of a shell line as bash parses it: lists joined by ; & && || and line breaks,
// pipelines, every compound command (subshells, groups, if, while, until, for, select, case,
// arithmetic, [[ ]], function definitions, coproc), simple commands with their assignments,
// words and redirections, and the commands substitutions and here-documents hold. The settling
// (bash_settle.h) walks it in the order bash runs it. What the parser cannot follow for sure
// makes the whole line uncertain: it could run anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

struct SyntaxWord;

// One piece of a word as bash reads it.
struct SyntaxPart {
  enum class Kind : std::uint8_t {
    kText,        // characters; `quoted`: inside quotes or escaped
    kParameter,   // $name, ${...}, $1, $@ ... as written
    kCommand,     // $(...) or `...`; lines[0] is its line
    kArithmetic,  // $((...)) or $[...]
    kProcess,     // <(...) or >(...); lines[0] is its line
  };
  Kind kind = Kind::kText;
  std::string text;                    // kText: the characters; otherwise the expansion as written
  bool quoted = false;                 // kText: quoted or escaped; an expansion: inside double quotes
  bool ansi = false;                   // kText from $'...'
  std::vector<int> lines;              // lines of the command substitutions it holds (ShellSyntax::lines)
  std::vector<SyntaxWord> expression;  // kArithmetic: the expression, as a word of its parts
};

struct SyntaxWord {
  std::vector<SyntaxPart> parts;
  std::string written;  // as the line spells it
  // NAME=, NAME+=, NAME[...]= in front of a command (or a declaration's operand): the name's
  // length, 0 for another word.
  std::size_t assignment = 0;
  // NAME=(...): the words of the array, apart.
  std::vector<SyntaxWord> elements;
  bool array = false;
};

struct SyntaxRedirect {
  std::string fd;  // as written before the operator ("2", "{name}"), or empty
  std::string op;  // "<", ">", ">>", ">|", "<>", "&>", "&>>", ">&", "<&", "<<", "<<-", "<<<"
  SyntaxWord target;
  int heredoc = -1;  // a here-document: its place in ShellSyntax::heredocs
};

struct SyntaxList;

struct SyntaxCommand {
  enum class Kind : std::uint8_t {
    kSimple,
    kSubshell,    // ( list )
    kGroup,       // { list; }
    kIf,          // bodies: condition, then, [condition, then]..., [else]
    kWhile,       // bodies: condition, body
    kUntil,       // bodies: condition, body
    kFor,         // name, words (when `in` is given), bodies: body
    kArithFor,    // arithmetic: init, test, step; bodies: body
    kSelect,      // as kFor
    kCase,        // words[0]: the subject; patterns and bodies, one of each per item
    kArithmetic,  // (( ... )): arithmetic[0]
    kCondition,   // [[ ... ]]: words
    kFunction,    // name, bodies[0] holds the body as a list of one command
    kCoproc,      // name (may be empty), bodies[0] the command
  };
  Kind kind = Kind::kSimple;
  std::string written;  // the command as the line spells it
  std::vector<SyntaxWord> assignments;
  std::vector<SyntaxWord> words;
  std::vector<SyntaxRedirect> redirects;
  std::vector<SyntaxList> bodies;
  std::vector<std::vector<SyntaxWord>> patterns;
  std::vector<SyntaxWord> arithmetic;  // each an expression, as a word of its parts
  std::string name;
  bool in_list = false;  // for/select with `in`
};

struct SyntaxPipeline {
  std::vector<SyntaxCommand> commands;
  bool negated = false;
};

struct SyntaxAndOr {
  std::vector<SyntaxPipeline> pipelines;
  std::vector<bool> or_next;  // between pipeline i and i+1: true for ||, false for &&
};

struct SyntaxList {
  std::vector<SyntaxAndOr> items;
  std::vector<bool> background;  // of each item: ended by &
};

struct SyntaxHeredoc {
  std::string text;
  bool expands = false;  // an unquoted delimiter: `body` holds its expansions
  SyntaxWord body;
};

struct ShellSyntax {
  // lines[0] is the line itself; each command substitution, process substitution and backquoted
  // command has a line of its own, which its part names.
  std::vector<SyntaxList> lines;
  std::vector<SyntaxHeredoc> heredocs;
  bool uncertain = false;
  std::string why;  // what could not be followed
};

// Never fails: a line bash would refuse, or one the parser cannot follow, comes back uncertain.
// `time_program`: the line may be another shell's, where `time` before a simple command is the
// program /usr/bin/time rather than bash's keyword.
ShellSyntax parse_bash(std::string_view text, bool time_program = false);

// Whether `name` is a name bash accepts for a variable.
bool bash_variable_name(std::string_view name);

// Where the $'...' text that starts at `from` (just after "$'") ends: the index of its closing
// quote, or s.size() when it has none. A backslash hides the character after it, a quote too.
std::size_t ansi_c_end(std::string_view s, std::size_t from);

// The text between the quotes of $'...' with its escapes applied as bash applies them. A character
// of value 0 (\0, \x00, \u0000, \c@ ...) ends the text: bash drops the rest of the quotes, so
// r$'\0x'm is rm.
std::string ansi_c_text(std::string_view body);

}  // namespace tevra::permissions
