// The shell output digest: one short line (the command and its outcome) taken from a finished
// background shell task's transcript without asking the model. The agent loop records it as a
// conclusion fact when the task ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::agent::governance {

// The text split at white space, empty pieces dropped, joined with single spaces.
std::string collapse_whitespace(std::string_view text);
// At most max_chars characters; none when the text is not a "$ command" transcript.
std::optional<std::string> shell_output_digest(std::string_view text, std::size_t max_chars);

}  // namespace tevra::agent::governance
