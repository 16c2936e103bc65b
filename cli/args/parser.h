// The table-driven command-line parser: reads the process's arguments against a CommandDef tree
// and yields the matched values, or the outcome that ends the process at once (help, version,
// usage error) with its exact output. The entry turns the matches into the Cli record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args/command_def.h"

namespace tevra::cli::args {

struct ArgMatch {
  std::vector<std::string> values;  // a flag holds none
  bool from_default = false;
};

// What one command matched. Global options are held by the root's matches, wherever they were
// written.
struct Matches {
  std::vector<std::pair<std::string, ArgMatch>> args;  // order of first appearance
  std::string subcommand_name;                         // canonical name; empty when none
  std::shared_ptr<Matches> subcommand;

  const ArgMatch* find(std::string_view id) const;
  ArgMatch* find(std::string_view id);
  bool flag(std::string_view id) const { return find(id) != nullptr; }
  std::optional<std::string> value(std::string_view id) const;
  std::vector<std::string> values(std::string_view id) const;
};

// The process ends with `code`, after `out` is written to standard output and `err` to
// standard error.
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

// The name usage lines and --version show: the file name of argv[0], else `fallback`.
std::string program_name(const std::vector<std::string>& argv, const std::string& fallback);

// `argv` includes the program path; its file name is the name shown in usage lines.
// `version` is what --version prints after that name.
std::variant<Matches, ParseExit> parse_command_line(const CommandDef& root, const std::vector<std::string>& argv,
                                                    std::string_view version);

// The help of `cmd` (reached by `path`, root first) as -h (short) or --help (long) show it.
// `globals` are the root's global options, listed after the command's own.
std::string render_help(const CommandDef& root, const std::vector<const CommandDef*>& path, std::string_view bin_name,
                        bool long_help);

// Similarity in [0, 1] of two texts counted in Unicode scalar values; above 0.7 a known name
// is offered as a suggestion for a mistyped one.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace tevra::cli::args
