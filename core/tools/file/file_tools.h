// The file tools the model reads and changes files with: read_file, read_files, write_file,
// edit_file, multi_edit and patch_file, and commit_file_edit, the shared tail of every edit.
// The registries take them from make_file_tools in place of their placeholders.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/file/tool_support.h"
#include "core/tools/tool.h"

namespace tevra::tools {

struct FileToolsOptions {
  // The working folder the input summaries shorten paths against.
  WorkingDirSource working_dir;
  // Told after every successful write (the code-index engine's file-changed notice); must not
  // throw and cannot fail the call.
  std::function<void(const ToolContext&, const std::filesystem::path&)> on_file_changed;
};

ToolHandle make_read_file_tool(const FileToolsOptions& options = {});
ToolHandle make_read_files_tool(const FileToolsOptions& options = {});
ToolHandle make_write_file_tool(const FileToolsOptions& options = {});
ToolHandle make_edit_file_tool(const FileToolsOptions& options = {});
ToolHandle make_multi_edit_tool(const FileToolsOptions& options = {});
ToolHandle make_patch_file_tool(const FileToolsOptions& options = {});

// All six, in that order.
std::vector<ToolHandle> make_file_tools(const FileToolsOptions& options = {});

// The tail of edit_file, multi_edit and patch_file: baseline capture, the atomic whole-file
// write, the new stamp in the ReadTracker, the file-changed notice and the FileDiff event.
// Returns the display path (relative to the working folder when inside it); failures read
// "<tool>: <OS text>".
std::expected<std::string, AgentError> commit_file_edit(std::string_view tool, const ToolContext& context,
                                                        const FileToolsOptions& options,
                                                        const std::filesystem::path& target,
                                                        const std::optional<std::string>& old_bytes,
                                                        std::string_view new_content);

// Reads the whole target of an edit tool, strictly UTF-8; refuses what is not a regular file.
std::expected<std::string, AgentError> read_edit_target(std::string_view tool, const std::filesystem::path& target);

}  // namespace tevra::tools
