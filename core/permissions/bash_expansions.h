// What bash does with one parameter expansion, ${...}: whether it evaluates a value as code (the
// prompt transformation, indirection, a subscript or a substring offset that names a variable) and
// which variable it assigns (${name=word}, ${name:=word}). The splitter reports these wherever an
// expansion is live (words, double quotes, here-documents, redirection targets, arithmetic), and
// the command forms judge the words of each command with them. The operator and transformation
// tables are the ones bash accepts; the shell walk test checks them against bash itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::permissions {

// A subscript or arithmetic text that bash evaluates: harmless only when it names no variable
// (a name's value is evaluated in turn, and may hold a command substitution).
bool arithmetic_is_literal(std::string_view text);

struct ExpansionFindings {
  bool evaluates = false;             // some value is evaluated as code
  std::vector<std::string> assigned;  // variables ${name=..} and ${name:=..} assign
};

// One expansion: `inner` is the text between "${" and its closing "}". Nested expansions in the
// words of the operator are not looked into (each is an expansion of its own).
ExpansionFindings parameter_expansion_findings(std::string_view inner);

// Every ${...} in a word as written (quotes removed, expansions kept).
ExpansionFindings word_expansion_findings(std::string_view text);

// The operators bash accepts after a parameter (":-", "#", "@" ...) and the letters of the "@"
// transformations, each with whether it evaluates the value as code: for the walk, which proves
// each entry against bash.
struct ExpansionOperator {
  std::string_view op;
  bool evaluates = false;
};
std::span<const ExpansionOperator> expansion_operators();
std::span<const ExpansionOperator> expansion_transformations();

}  // namespace tevra::permissions
