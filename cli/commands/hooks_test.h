// `hooks test EVENT [--tool TOOL]`: fires one hook event by hand with a made-up payload and shows
// which handlers ran and what each answered, so a user can try a configuration before a session
// depends on it. Nothing is recorded; prompt and mcp_tool handlers have no model or MCP server.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"
#include "core/hook_config/config.h"
#include "core/hooks/input.h"

namespace tevra::cli {

// The mock event for EVENT (exact names; "SubAgentStop" stands for SubagentStop); nothing for
// an unknown name.
std::optional<hooks::HookEvent> hooks_test_mock_event(std::string_view event, std::string_view tool);

// Runs the event against `config` as the working directory `cwd` sees it and reports the results.
std::expected<int, CliError> hooks_test_run(const hook_config::HooksConfig& config, std::string_view event,
                                            const std::optional<std::string>& tool, const std::filesystem::path& cwd,
                                            CommandOutput& output);

// The command: the merged settings of the home folder and the working directory, then
// hooks_test_run.
std::expected<int, CliError> hooks_command_run(std::string_view event, const std::optional<std::string>& tool,
                                               CommandOutput& output);

}  // namespace tevra::cli
