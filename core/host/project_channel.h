// The project channel: the one-way note to the host application that the user picked a space,
// written as one JSON line to the descriptor the host names in PAVIX_PROJECT_CHANNEL_FD. The
// program takes that descriptor over once at start (before it opens anything itself), so a
// number naming one of its own files, a standard stream or a descriptor that was not inherited is
// never written to, and no child inherits it. Logs under tevra::space.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tevra::host {

// The descriptor number in the variable's text: blanks around it, an optional sign, decimal
// digits, a signed 32-bit value; none otherwise.
std::optional<int> parse_project_channel_fd(std::string_view text);

// Called once at the start of main: keeps the named descriptor when it is open and above 2, and
// marks it close-on-exec. Nothing is logged here (the log is not set up yet).
void project_channel_take_over();

// Sends {"type":"project_select","project_key":K} to the host. The error text only for a blank
// key; a missing or unusable descriptor is logged and the selection dropped. The write waits at
// most one second for room and its result is only logged at debug level.
std::optional<std::string> send_space_selection(std::string_view project_key);

}  // namespace tevra::host
