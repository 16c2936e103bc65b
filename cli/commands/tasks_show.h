// `tasks show ID`: one recorded task as a report a person reads, turn by turn: each model
// request with its timing and usage, each tool call with its arguments and result, stalls, state
// changes and errors. Colours only when standard output is a terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"

namespace tevra::cli {

// The report of the task `id` whose events.jsonl holds `text`; `terminal` adds colours and
// strips control sequences from the logged texts.
std::string task_report_text(std::string_view id, std::string_view text, bool terminal);
// The same, reading the log's lines from `events`.
std::string task_report_text(std::string_view id, std::istream& events, bool terminal);

std::expected<int, CliError> show_task_in(const std::filesystem::path& folder, std::string_view id,
                                          CommandOutput& output);
// `tasks show ID` over the recordings folder.
std::expected<int, CliError> tasks_command_run(std::string_view id, CommandOutput& output);

}  // namespace tevra::cli
