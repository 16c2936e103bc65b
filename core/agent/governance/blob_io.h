// Reading files for governance: the clamped-output blobs and the new tail of a session log.
// Descriptors are opened close-on-exec, so a shell tool started meanwhile never inherits them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tevra::agent::governance {

// The bytes of the file from `offset` to its end; none when it cannot be opened or read.
std::optional<std::string> read_file_from(const std::filesystem::path& path, std::uint64_t offset = 0);

}  // namespace tevra::agent::governance
