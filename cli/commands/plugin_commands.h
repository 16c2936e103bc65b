// `pavix plugin`: installs, lists, enables, disables and removes plugins, checks a plugin or
// marketplace folder, scaffolds a new plugin and manages the added marketplaces. The plugin
// machinery does the work; this owns the order of the steps and every line printed.
#pragma once

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"

namespace tevra::cli {

// Runs one subcommand; its texts go to `out`, a failure's text to the caller.
RunResult plugin_command_run(const PluginArgs& args, CommandOutput& out);

}  // namespace tevra::cli
