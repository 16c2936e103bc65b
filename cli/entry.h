// The executable's spine: run_main fixes the start values, sets up logging and secrets.env,
// parses the command line and takes one road (a subcommand, the headless session, or the
// interactive session). `main` only turns its result into the process's exit status.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"

namespace tevra::cli {

// The whole run for the process's arguments (program path first). Called once, on the main thread.
RunResult run_main(const std::vector<std::string>& argv);

// Whether the arguments (program path first) ask for a headless run, which makes its first
// request within milliseconds, by a look at the words alone, before the parse: a prompt option
// and no help or version query. Only a guess for starting the HTTP library's load early: a wrong
// one costs time, never a result.
bool road_opens_http_soon(const std::vector<std::string>& argv);

// The road chosen for a parsed command line (the part of run_main after the parse).
RunResult run_road(const Cli& cli);

}  // namespace tevra::cli
