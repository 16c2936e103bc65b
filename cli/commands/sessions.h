// `sessions list`, `sessions checkpoints` and `sessions rewind`: the saved conversations of the
// working directory, their rewind checkpoints, and rewinding one of them from the command line
// without starting an agent.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/cli_args.h"
#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "cli/startup/session_select.h"
#include "core/session/checkpoint.h"

namespace tevra::cli {

// The lines of `sessions list` for rows listed at `now` (at most `limit` of them), or the note
// that there are none.
std::string sessions_list_text(const std::vector<SessionListRow>& rows, std::uint64_t limit, base::Instant now);
// "12s ago", "3m ago", "5h ago", "2d ago"; "?" without a start.
std::string session_age_text(const std::optional<base::Instant>& started_at, base::Instant now);

// The checkpoints as the indented JSON array `sessions checkpoints --json` prints.
std::string checkpoints_json_text(const std::vector<session::CheckpointSummary>& list);

// Refuses a checkpoint file that a rewind would write outside `workspace`: an absolute or empty
// path, one with a ".." component, or one whose parent folder resolves through links to a place
// outside the workspace.
std::expected<void, CliError> check_checkpoint_paths(const std::vector<session::CheckpointFile>& files,
                                                     const std::filesystem::path& workspace);

std::expected<int, CliError> sessions_command_run(const SessionsArgs& args, CommandOutput& output);

}  // namespace tevra::cli
