// What bash has that changes what a line runs or what a later word of it settles to, one row each:
// every builtin (what it may run, and what it does to the shell's state), every reserved word,
// every special parameter, the shell options. The command forms (bash_forms.h) and the settling
// (bash_settle.h) read bash only through these rows: a row is either read exactly by their code or
// makes what it touches unknown from there on. The shell walk test reads the installed bash
// (enable -a, compgen -b, compgen -k, shopt, set -o, the special parameters) and fails on anything
// without a row, and runs every entry that runs nothing with each of its listed options and a
// marker payload in every place.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tevra::permissions {

enum class BuiltinKind : std::uint8_t {
  kRunsNothing,  // with the options listed it runs no command, evaluates no code, assigns nothing
  kWrapper,      // its operands after the options are a command (command, builtin)
  kOwn,          // read by the forms' own code
  kUnknown,      // could run any program (enable -f, fc, compgen -C, bind -x ...)
};

// What a builtin does to the shell's state, as the settling reads it (a mask).
inline constexpr std::uint8_t kStateNone = 0;
inline constexpr std::uint8_t kAssigns =
    1;  // gives the variables its operands name a value or attribute, or unsets them
inline constexpr std::uint8_t kMovesFolder = 2;   // changes the folder the shell is in
inline constexpr std::uint8_t kShellOptions = 4;  // changes how later words split or glob, or how cd moves
inline constexpr std::uint8_t kNames = 8;      // changes what a command name runs (aliases, the hash table, builtins)
inline constexpr std::uint8_t kAnyState = 16;  // runs code of its own: anything may have changed after it

struct BashBuiltin {
  std::string_view name;
  BuiltinKind kind = BuiltinKind::kUnknown;
  // The options the analysis accepts, in the option-list syntax of bash_known.h; "*": every word
  // is data (echo, kill, :), options included.
  std::string_view options;
  std::uint8_t state = kStateNone;
  bool special = false;  // POSIX's special builtins: assignments in front of one stay
};

// The entry of a builtin name, or nullptr.
const BashBuiltin* bash_builtin(std::string_view name);

std::span<const BashBuiltin> bash_builtins();

// Whether `name` is one of bash's reserved words (compgen -k).
bool bash_reserved_word(std::string_view name);
std::span<const std::string_view> bash_reserved_words();

// The special parameters ($#, $?, $$, $!, $-, $0, $_, $@, $*, the positional ones) and the
// variables bash alone sets and no line can assign (PPID, UID, EUID): which always give digits,
// never empty, in the shell run_bash starts. Any other is not settled.
struct SpecialParameter {
  std::string_view name;  // as written after "$"
  bool digits = false;
};
std::span<const SpecialParameter> bash_special_parameters();
const SpecialParameter* bash_special_parameter(std::string_view name);

// The options of set (letters, and the names of -o) and the options of shopt that the walk
// showed to run nothing; any other makes set or shopt unknown.
std::string_view inert_set_letters();
bool inert_set_option(std::string_view name);
bool inert_shopt_option(std::string_view name);

}  // namespace tevra::permissions
