#include "cli/commands/dispatch.h"

#include <string>

namespace tevra::cli {
namespace {

// Subcommands whose areas are not part of this build still parse their arguments; running
// them ends with this error (exit code 1 through `main`).
RunResult unavailable(const CliCommand& command) {
  return std::unexpected(CliError("pavix " + subcommand_path(command) + ": not available in this build"));
}

}  // namespace

RunResult run_subcommand(const Cli& cli) {
  if (!cli.command) return std::unexpected(CliError("pavix: no subcommand given"));
  return unavailable(*cli.command);
}

}  // namespace tevra::cli
