// Reads a log file line by line without holding it whole: each line is handed over with the
// offset of its first byte, without its "\n". Used by every reader of session logs and of the
// prompt history.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/session/error.h"

namespace tevra::session {

// Calls `on_line(line, offset)` for every line in file order; a last line without "\n" is
// handed over too. Returning false stops the reading. A "\r" before the "\n" is kept: callers
// decide. The open error (kind kNotFound for a missing file) or a read error is returned.
std::expected<void, SessionError> for_each_line(
    const std::filesystem::path& path,
    const std::function<bool(std::string_view line, std::uint64_t offset)>& on_line);

// `line` without one trailing "\r".
std::string_view strip_cr(std::string_view line);

// Sets the length of an existing file (no creation) to `length`.
std::expected<void, SessionError> truncate_file(const std::filesystem::path& path,
                                                std::uint64_t length);

}  // namespace tevra::session
