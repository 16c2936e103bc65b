// `pavix accept-changes`: the files pavix obeys that a session left unsettled (it ended without
// its last look) are taken as they are now, each named with what changed. The one command the
// headless start names when it stops on such changes.
#pragma once

#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"

namespace tevra::cli {

RunResult accept_changes(CommandOutput& output);

}  // namespace tevra::cli
