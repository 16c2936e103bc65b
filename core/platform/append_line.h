// Appending whole lines to a JSON-lines log that other threads and processes append to as well,
// such that a line left without its line feed by a crash does not swallow the next one, and no
// value known to be secret reaches the file. Used by the session writer and the task recorder.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/platform/os_error.h"

namespace tevra::platform {

// Appends `lead_and_line` ("\n", the line, "\n") to `fd` (opened O_RDWR | O_APPEND) in one
// write, with every value known to be secret masked in its strings (mask_known_secrets_in_json:
// the line stays the same JSON, a string that held one reads "[REDACTED]" there). The leading
// "\n" is dropped when the file is empty or already ends with one, so it is written only to
// close a torn last line. A write that fails part-way is cut off again: the file
// is left as it was. The look at the last byte, the write and the cut are made under an exclusive
// advisory lock on the file, which every writer of ours takes.
std::expected<void, OsError> append_whole_line(int fd, std::string_view lead_and_line);

// Removes a last line that has no line feed (what a writer that died part-way left), under the
// same lock; returns the bytes removed (0 when the file ends with a line feed or is empty).
std::expected<std::uint64_t, OsError> cut_torn_last_line(int fd);

}  // namespace tevra::platform
