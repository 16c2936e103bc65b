// `index build|sync|status|search|clear|gc`: the per-project code index from the command line.
// The engine behind it is CodeIndex; this build's engine indexes nothing, so most answers are the
// empty-case texts, while the folders (status, clear, gc) are real.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "core/index/code_index.h"

namespace tevra::cli {

// The answer to `index build --background`: its message on standard error, exit code 2.
int index_background_unsupported(CommandOutput& output);

std::expected<int, CliError> index_command_run(const IndexArgs& args, const std::string& cwd,
                                               const index::CodeIndex& engine, CommandOutput& output);

// The dispatcher's part: working directory, config.toml, the --background refusal before
// anything else runs, then the engine and index_command_run.
std::expected<int, CliError> run_index_command(const IndexArgs& args, CommandOutput& output);

}  // namespace tevra::cli
