// Children held by the kernel to a list of programs: the child, and everything it starts, may
// execute only the files named and what lies below the folders named (Landlock); any other
// program fails to start with "permission denied". pavix's own git runs so, whatever a setting,
// an include or an attribute names.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/platform/process.h"

namespace tevra::platform {

// Whether this kernel can hold a child to a list of programs (Landlock is there and on).
bool exec_limit_supported();

// `program` as the kernel runs it: its real path, and the interpreter it names (the dynamic
// loader of an ELF file, the program of a `#!` line, and that one's loader), each a real path.
// Empty when `program` cannot be read.
std::vector<std::filesystem::path> program_files(const std::filesystem::path& program);

// Starts `options` held to `allowed` (files, or folders whose whole tree is allowed). Fails with
// Kind::bad_request, starting nothing, when the limit cannot be set (exec_limit_supported false,
// or a path of `allowed` that cannot be opened).
std::expected<Child, SpawnError> spawn_with_exec_limit(const SpawnOptions& options,
                                                       std::span<const std::filesystem::path> allowed);

}  // namespace tevra::platform
