// Unpacking a skill or plugin archive (.zip, .tar.gz, .tgz) into a folder, safely: every name is
// checked before anything is written, only regular files and folders are created (never links),
// and the written content is capped per entry and per archive. Used by the source fetchers and
// the install_skill tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/skills/install/install_error.h"

namespace tevra::skills::install {

inline constexpr std::uint64_t kEntryByteLimit = 10ull * 1024 * 1024;     // one entry's content
inline constexpr std::uint64_t kArchiveByteLimit = 100ull * 1024 * 1024;  // all entries of one call
inline constexpr std::size_t kReadPiece = 8192;
// Entries of one archive, whatever their kind: empty files and folders cost no content bytes but
// each one is a file-system object, so their number needs a bound of its own.
inline constexpr std::uint64_t kArchiveEntryLimit = 10000;

// Unpacks `archive` into `target` (created with its parents). The kind comes from the file name
// alone (".tar.gz"/".tgz" or ".zip", ASCII case ignored). Entries are opened with O_NOFOLLOW
// under the target, links and special entries are skipped, a piece that would cross a limit is
// not written, and the entry after the last one allowed fails the call. On failure what was written stays: the caller owns and removes the target.
// Blocking; not cancellable midway.
std::expected<void, InstallError> extract_skill_archive(const std::filesystem::path& archive,
                                                        const std::filesystem::path& target);

// Where the entry `name` lands under `target`: "/" and "\" both separate, "." is dropped, and an
// absolute name, a drive prefix ("C:") or ".." is refused with kArchivePathEscapes.
std::expected<std::filesystem::path, InstallError> sanitize_archive_entry_path(const std::filesystem::path& target,
                                                                               std::string_view name);

}  // namespace tevra::skills::install
