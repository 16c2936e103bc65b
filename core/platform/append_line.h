// Appending whole lines to a JSON-lines log that other threads and processes append to as well,
// such that a line left without its line feed by a crash does not swallow the next one. Used by
// the session writer and the task recorder.
#pragma once

#include <expected>
#include <string_view>

#include "core/platform/os_error.h"

namespace tevra::platform {

// Appends `lead_and_line` ("\n", the line, "\n") to `fd` (opened O_RDWR | O_APPEND) in one
// write. The leading "\n" is dropped when the file is empty or already ends with one, so it is
// written only to close a torn last line. The look at the last byte and the write are made under
// an exclusive advisory lock on the file, which every writer of ours takes.
std::expected<void, OsError> append_whole_line(int fd, std::string_view lead_and_line);

}  // namespace tevra::platform
