// Interrupts from the terminal or a host (SIGINT, SIGTERM, SIGHUP) turned into readable bytes on
// a self-pipe, so the front ends can wait for them next to their other inputs; SIGPIPE is
// ignored so a closed pipe is an EPIPE error, not death. Installed once by the program entry.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "core/platform/os_error.h"

namespace tevra::platform {

// Installs the handlers and ignores SIGPIPE. Calling it again does nothing.
std::expected<void, OsError> install_signal_handlers();

// Also delivers `signo` (for example SIGWINCH for the terminal front ends) through the self-pipe,
// with SA_RESTART like the others. Installs the handlers first when needed.
std::expected<void, OsError> watch_signal(int signo);

// The read end of the self-pipe (non-blocking, O_CLOEXEC), readable while a signal is pending;
// -1 before installation. Poll it, then call take_signal().
int signal_fd();

// The next pending signal number, without blocking; nullopt when none is pending.
std::optional<int> take_signal();

// Waits for the next signal, at most `timeout` when given; nullopt on time-out or when the
// handlers are not installed.
std::optional<int> wait_signal(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace tevra::platform
