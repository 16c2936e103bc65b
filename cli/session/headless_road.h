// The headless road: one prompt (`pavix -p`) run to its end, its answer written as plain text or
// server-sent events. Called by the entry when a prompt is given without a subcommand.
#pragma once

#include <expected>
#include <string>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"

namespace tevra::cli {

RunResult run_headless_road(const Cli& cli);

// The prompt text of --prompt: "-" reads all of standard input, which must be UTF-8.
std::expected<std::string, CliError> resolve_prompt_text(const std::string& option);

}  // namespace tevra::cli
