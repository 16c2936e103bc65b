// The interactive road: folder trust, the sign-in gate, the bootstrap, then the interactive
// runner with the full-screen UI or the REPL. Called by the entry when neither a prompt nor a
// subcommand is given.
#pragma once

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"

namespace tevra::cli {

RunResult run_interactive_road(const Cli& cli);

}  // namespace tevra::cli
