// The program's command line as data: the root command `pavix` with its options and the
// subcommand tree with every argument, help text, value set and default. The entry parses the
// process's arguments against it (cli/args/parser.h) and reads the result into Cli.
#pragma once

#include "cli/args/command_def.h"

namespace tevra::cli {

// A fresh definition of the whole tree, root first.
args::CommandDef build_root_command();

}  // namespace tevra::cli
