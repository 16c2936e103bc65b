// Restricting an agent to a list of tool names: start-up filters the main agent's tools with
// one, and the sub-agent spawner filters a sub-agent's tools with its definition's list.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tevra::provider {

// True when an entry names the tool: exactly, by a trailing-star prefix, or by the aliases
// "bash" (run_bash), "read" (read_file, read_files) and "list" (list_dir). Case-sensitive.
bool tool_name_allowed(std::string_view tool_name, std::span<const std::string> allow_list);

// For a supervised sub-agent: its three communication tools are always allowed.
bool tool_allowed_by_list_sub(std::span<const std::string> allow_list, std::string_view tool_name);

}  // namespace tevra::provider
