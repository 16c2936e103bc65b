// `discovery list [builtin|mcp|skill|agent]`: what tool discovery would hold for an agent started
// in the working directory: the built-in tools, the configured MCP servers' tools (the servers are
// really started, listed and shut down), the skills and the sub-agent definitions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/cli_error.h"
#include "cli/commands/command_io.h"

namespace tevra::cli {

struct DiscoveryListing {
  std::string name;
  std::string description;  // one line
};

// One group: "<kind> (<n>):", the entries with names padded to the longest, an empty line.
std::string discovery_group_text(std::string_view kind, const std::vector<DiscoveryListing>& entries);

std::expected<int, CliError> discovery_command_run(const std::optional<std::string>& kind, CommandOutput& output);

}  // namespace tevra::cli
