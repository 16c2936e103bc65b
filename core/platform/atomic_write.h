// Whole-file replacement that never leaves a half-written file under the final name: the bytes go
// to a temporary file beside the target, which is synced and renamed over it. Used for
// config.toml, credentials, metadata files and every other document the program rewrites.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/platform/os_error.h"

namespace tevra::platform {

struct AtomicWriteOptions {
  // Mode of a file that does not exist yet. An existing file keeps its own mode.
  mode_t new_file_mode = 0600;
  // Test hook: runs after the temporary file is written, synced and closed, just before the
  // rename. Lets a test stop or kill the writer at the worst moment.
  std::function<void(const std::filesystem::path& temp)> before_rename;
};

// Replaces the contents of `path` with `bytes`. A symlink at `path` is followed and its final
// target replaced (the link stays a link). On failure the temporary file is removed and the old
// file is untouched. A writer killed mid-way can leave a temporary file named
// ".<name>.tmp.<random hex>" beside the target; the target itself is never partial. Only regular
// files are replaced: a device, FIFO or folder at `path` is an error.
std::expected<void, OsError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                          const AtomicWriteOptions& options = {});

// atomic_write inside the folder open as `dir` (a handle from open_folder_below, or any folder
// descriptor): the temporary file is made with openat in that folder and renamed over `name` with
// renameat in the same folder, so the write lands in the folder the handle names even when the
// folder's path has since been moved or swapped for a link. A link at `name` is refused (ELOOP),
// not followed; what else is refused, the modes, the owner and the clean-up on failure are those
// of atomic_write. `shown_folder` is the folder's path for error texts. Returns the metadata of the
// new file, taken from the written descriptor.
std::expected<struct stat, OsError> atomic_write_at(int dir, const std::string& name, std::string_view bytes,
                                                    const AtomicWriteOptions& options = {},
                                                    const std::filesystem::path& shown_folder = {});

// The files whose other names must stay what they are (the user's key files: another name of one
// is that key file, which no tool reads, only while it is the same file). A replacement of such a
// file while it has another name (a hard link) is written into the file itself once the new
// contents are safe in the temporary file, so the other name does not turn into a file of its own
// that holds the old key; if that write fails midway, the temporary file keeps the new contents.
// Set once at start.
void set_keep_other_names(bool (*keeps)(const std::filesystem::path& path));

// Where a write to `path` lands: `path` with symlinks at the final component followed (also
// dangling ones, whose target will be created). Fails on a link loop.
std::expected<std::filesystem::path, OsError> resolve_write_target(const std::filesystem::path& path);

}  // namespace tevra::platform
