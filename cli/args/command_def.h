// The command line described as data: commands, their options and positionals, with help texts,
// value sets, defaults and conflicts. The program's own tree is built in cli_definition.cc; the
// parser and the help writer read these tables and nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tevra::cli::args {

enum class ArgAction {
  kSetTrue,  // a flag
  kSet,      // one value; a second occurrence is a usage error
  kAppend,   // one value per occurrence, in command-line order
};

// How a value is checked before the program sees it (every value stays text in the matches).
enum class ValueKind { kText, kPath, kU64, kU16, kI32 };

struct PossibleValue {
  std::string name;
  std::string help;  // shown as a list in the long help when any value has one
};

struct ArgDef {
  std::string id;
  char short_name = 0;
  std::string long_name;   // empty for a positional
  std::string value_name;  // the placeholder of a value-taking option or positional
  ArgAction action = ArgAction::kSetTrue;
  ValueKind kind = ValueKind::kText;
  std::vector<PossibleValue> possible_values;  // empty: any value of `kind`
  std::optional<std::string> default_value;    // parsed like a given value when absent
  bool required = false;
  // Accepted in every subcommand below the root; its value lands in the root's matches.
  bool global = false;
  // A positional that takes one or more values; once its first value is read, every remaining
  // argument belongs to it, and that first value may begin with "-".
  bool trailing = false;
  std::vector<std::string> conflicts;  // ids of arguments of the same command
  std::string help;
  std::string long_help;  // shown by --help instead of `help` when not empty

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return action != ArgAction::kSetTrue; }
};

struct CommandDef {
  std::string name;
  std::vector<std::string> hidden_aliases;
  std::string about;
  std::string long_about;  // shown by --help instead of `about` when not empty
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  // Without a nested subcommand: no arguments at all prints the help (exit 2), otherwise the
  // "requires a subcommand" usage error.
  bool subcommand_required = false;
  bool has_version = false;  // the root's -V/--version

  const CommandDef* find_subcommand(std::string_view name_or_alias) const;
};

}  // namespace tevra::cli::args
