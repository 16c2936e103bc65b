// Whole-file reads for start-up: a small helper so every descriptor is opened O_CLOEXEC and a
// missing file is told apart from one that cannot be read.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/os_error.h"

namespace tevra::cli {

// The file's bytes; nothing when it does not exist; the OS error otherwise.
std::expected<std::optional<std::string>, platform::OsError> read_file_bytes(const std::filesystem::path& path);

}  // namespace tevra::cli
