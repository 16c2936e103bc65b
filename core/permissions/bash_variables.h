// What assigning a shell variable may make bash or a program do, whatever form the assignment
// takes (NAME=value in front of a command or alone, declare and its kin, read, mapfile, printf -v,
// getopts, wait -p, for and select, ${NAME:=value}, coproc NAME, {NAME}> ...). Used by the
// command forms (bash_forms.h): an assignment to a variable that is not inert makes its part
// "could be any program", and a variable whose value is a command line has that line judged.
//
// Inert are the names that neither bash nor a program known to the analysis takes code, a program
// or a search path from. Bash reads only the variables its manual names: each of those is listed
// here, inert only where the shell walk test showed that no value of it runs or writes anything.
// Every other name is bash's only as data (a line that then evaluates it, as ${!v}, ${v@P} or
// arithmetic does, is judged there), and reaches a program only as data unless it is one of the
// program variables below: so `for f in ...`, `read -r line`, `export NODE_ENV=production` and
// `X=1 make` stay what they are.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tevra::permissions {

enum class VariableUse : std::uint8_t {
  kInert,    // no value of it runs a program or evaluates code
  kCommand,  // a program runs its value as a command line (PAGER, EDITOR, make's CC ...)
  kCode,     // its value is code, a program's option text, or decides which program a name runs
};

// What assigning `name` may do (`name` without a subscript).
VariableUse assigned_variable_use(std::string_view name);

// The variables bash's manual names, and those of them the walk proved inert.
struct BashVariable {
  std::string_view name;  // a name, or a prefix ending in "_" ("LC_")
  VariableUse use;
};
std::span<const BashVariable> bash_documented_variables();

}  // namespace tevra::permissions
