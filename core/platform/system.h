// Small facts about the machine and the terminal, and opening a URL in the user's browser.
// Used by the start-up code, the prompt builder, the terminal front ends and the sign-in flows.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/os_error.h"

namespace tevra::platform {

// "linux": the platform name shown in prompts and reports.
std::string_view platform_name();

// The processors this process may run on (its affinity mask, as `taskset` or a container sets it),
// at least 1. Sizes the work split across threads.
unsigned usable_cpus();

// The machine's host name.
std::expected<std::string, OsError> hostname();

bool stdout_is_terminal();

struct TerminalSize {
  unsigned columns = 0;
  unsigned rows = 0;
};
// The size of the terminal on `fd`; nullopt when it is not a terminal or reports no size.
std::optional<TerminalSize> terminal_size(int fd);

// Opens `url` in the user's browser: each command of $BROWSER (":"-separated, when set and
// non-empty; "%s" in a command stands for the URL, else the URL is appended), then `xdg-open`.
// The browser runs in its own process group with its streams on /dev/null and is never waited
// for beyond a short check that it did not fail at once. An error when nothing could be started.
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace tevra::platform
