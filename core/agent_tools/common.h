// Small pieces the agent tools share: the tool-error value, cutting a text to a number of
// characters, and the truncation marker of the web tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/provider/agent_types.h"

namespace tevra::tools {

// A failure that goes back to the model as "tool error: <message>".
provider::AgentError agent_tool_error(std::string message);

// The first `n` characters (scalar values) of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);

// The text itself when it has at most `max_chars` characters; otherwise its first `max_chars`
// characters and "\n\n[truncated, original size: N chars]".
std::string truncate_chars_with_marker(std::string text, std::size_t max_chars);

}  // namespace tevra::tools
