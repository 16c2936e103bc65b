// `hooks`, `hooks list` and `hooks show EVENT`: the lifecycle hooks in effect for the working
// directory after the settings layers are merged, as a fixed-width table or in full for one
// event. These texts are the command line's own; the in-session hooks report has its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "core/hook_config/config.h"
#include "core/permissions/settings_faults.h"

namespace tevra::cli {

// The table of every configured handler, or the two-line note when there is none. A handler that
// never runs as written (permissions/settings_faults.h, judged with `context`) is marked so, and
// why is said below the table.
void render_hooks_table(const hook_config::HooksConfig& config, CommandOutput& output,
                        const permissions::FaultContext& context = {});
// Every group and handler of `event` (matched exactly), or the note naming the events there are.
void render_hooks_event(const hook_config::HooksConfig& config, std::string_view event, CommandOutput& output);

// The merged hooks of the home folder's and the working directory's settings, the project's own
// left out in a folder the user did not trust (the folder-trust decision, asked on a terminal when
// `may_ask`; the notice of what is withheld goes to `output.err`); "no home" when there is no home
// folder.
std::expected<hook_config::HooksConfig, CliError> load_merged_hooks(CommandOutput& output, bool may_ask);

std::expected<int, CliError> list_hooks(CommandOutput& output);
std::expected<int, CliError> show_hooks(std::string_view event, CommandOutput& output);

}  // namespace tevra::cli
