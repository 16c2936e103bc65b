// What in a permission rule text that parses keeps it from covering what its writer plainly
// meant, and the text that would: a tool part that names no tool ("BASH", "Bash ", "Shell",
// "Edit", "Bash[rm*]"), a character no command or path holds as the rule has it (a control or
// invisible character, a blank other than the space, a typographic quote, a fullwidth letter),
// blanks at the ends of the pattern, a parenthesis of a shell pattern that closes nothing, a shell
// pattern ending in ":*" written as a prefix form ("Bash(rm:*)" covers only "rm:..."), a path
// pattern from "./" (paths are matched without it). Used by the check of the settings files at
// start, which names each with its file and line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tevra::permissions {

struct RuleMeaningFault {
  std::string problem;                    // "names no tool: `BASH`"
  std::optional<std::string> suggestion;  // "Bash(rm*)"
};

// None for a text that covers what it says, and for one that does not parse (the parser's error
// names that one).
std::optional<RuleMeaningFault> permission_rule_meaning_fault(std::string_view text);

// The text with control and invisible characters written as JSON writes them ("\t", "\u200b"),
// so that a message shows where they stand.
std::string visible_rule_text(std::string_view text);

}  // namespace tevra::permissions
