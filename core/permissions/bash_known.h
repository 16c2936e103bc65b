// The programs the shell analysis knows: those that never run their arguments or their input as
// commands (with the options they may take for that to hold), and the wrappers whose operands are
// a command of their own. A program outside this list could be any program, and the rules judge
// it so. Used by the command forms (bash_forms.h) and the shell effects (bash_effects.h).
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
};

// The entry of a program name (the part after the last "/"), or nullptr.
const KnownProgram* known_program(std::string_view name);

// False when `program` takes subcommands and `sub` (its first operand) is not one that runs only
// what the project's own files say; true for every other program.
bool known_subcommand(std::string_view program, std::string_view sub);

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
  bool has(std::string_view name) const;
};
OptionScan scan_options(std::string_view option_list, std::span<const ShellWord> args, bool options_first);

}  // namespace tevra::permissions
