// The subcommand road: runs the subcommand the command line named and returns its exit code or
// error. No start-up mark is written and no configuration is loaded here; each subcommand reads
// what it needs.
#pragma once

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"

namespace tevra::cli {

RunResult run_subcommand(const Cli& cli);

}  // namespace tevra::cli
