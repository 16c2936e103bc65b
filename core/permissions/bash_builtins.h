// Bash's builtin commands as the command forms (bash_forms.h) read them: those that run nothing
// with the options listed, the wrappers whose operands are a command, those the forms read with
// code of their own (they run a line, assign variables, or take options that do either), and
// those that could run any program. A name bash has as a builtin that is not here is looked up as
// a program, and so is unknown unless the program lists hold it; the shell walk test enumerates
// bash's builtins (enable -a, compgen -b) and fails on one missing here, and runs every entry
// that runs nothing with each of its listed options and a marker payload in every place.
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

struct BashBuiltin {
  std::string_view name;
  BuiltinKind kind = BuiltinKind::kUnknown;
  // The options the analysis accepts, in the option-list syntax of bash_known.h; "*": every word
  // is data (echo, kill, :), options included.
  std::string_view options;
};

// The entry of a builtin name, or nullptr.
const BashBuiltin* bash_builtin(std::string_view name);

std::span<const BashBuiltin> bash_builtins();

// The options of set (letters, and the names of -o) and the options of shopt that the walk
// showed to run nothing; any other makes set or shopt unknown.
std::string_view inert_set_letters();
bool inert_set_option(std::string_view name);
bool inert_shopt_option(std::string_view name);

}  // namespace tevra::permissions
