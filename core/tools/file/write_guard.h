// Where a write tool may write: refused in read-only mode, anywhere in full-access mode, and in
// workspace-write mode only inside the working folder, a configured writable root or an added
// folder, judged where the write would really land (links followed, dangling ones included); in
// the user's settings folders only at a path the call was cleared for, never at a key file.
// Used by write_file, edit_file, multi_edit and patch_file before they touch the disk.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/tools/tool.h"

namespace tevra::tools {

// The target path the tool then reads, writes and records, or the refusal text (returned to the
// model as it is, without the tool's prefix).
std::expected<std::filesystem::path, std::string> guard_write_path(const ToolContext& context, std::string_view path);

struct GuardedWrite {
  std::filesystem::path target;  // as guard_write_path returns it
  // The allowed root that holds the target (workspace-write mode): the write goes through a
  // folder handle opened below it without following links. Empty in full-access mode.
  std::filesystem::path root;
};

// guard_write_path, also naming the root the target was accepted under.
std::expected<GuardedWrite, std::string> guard_write(const ToolContext& context, std::string_view path);

}  // namespace tevra::tools
