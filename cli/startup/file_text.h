// Whole-file reads for start-up: a small helper so every descriptor is opened O_CLOEXEC and a
// missing file is told apart from one that cannot be read.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/os_error.h"

namespace tevra::cli {

// The file's bytes; nothing when it does not exist; the OS error otherwise.
std::expected<std::optional<std::string>, platform::OsError> read_file_bytes(const std::filesystem::path& path);

// The same read, handed to `piece` a piece at a time (64 KiB at most) instead of held whole:
// false when the file does not exist.
std::expected<bool, platform::OsError> read_file_pieces(const std::filesystem::path& path,
                                                        const std::function<void(std::string_view)>& piece);

}  // namespace tevra::cli
