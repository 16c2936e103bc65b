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

#include "core/tools/file/file_io.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/tool_support.h"
#include "core/tools/file/write_guard.h"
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
// write through the target's folder handle, the new stamp in the ReadTracker, the file-changed
// notice and the FileDiff event. Returns the display path (relative to the working folder when inside it); failures read
// "<tool>: <OS text>".
std::expected<std::string, AgentError> commit_file_edit(std::string_view tool, const ToolContext& context,
                                                        const FileToolsOptions& options, const WriteTarget& target,
                                                        const std::optional<std::string>& old_bytes,
                                                        std::string_view new_content);

// The second half of the read-before-change rule: the file on disk, whose stamp is `current` (made
// from its metadata and the bytes just read), must be what the session last read or wrote of it,
// or another program's change would be overwritten unseen. When it is not, the file's cached read
// windows are dropped, so that read_file answers with the content rather than the "unchanged"
// stub, and the changed-since-read refusal is returned; nothing is written.
std::optional<AgentError> refuse_if_changed_since_read(std::string_view tool, const ToolContext& context,
                                                       const std::filesystem::path& target, std::string_view given,
                                                       std::string_view verb, const FileStamp& current);

// An edit tool's target: its folder handle (what commit_file_edit writes through) and the content
// read through it.
struct EditTarget {
  WriteTarget site;
  std::string content;
};

// Opens the guarded target of an edit tool and reads it whole for changing it. The file must have
// been read in this session (else the not-read message, before anything is opened), must not have
// changed since (refuse_if_changed_since_read) and must be UTF-8 text; what is not a regular file
// is refused. `given` is the path as the model wrote it, `verb` what the messages tell it to do next.
std::expected<EditTarget, AgentError> read_edit_target(std::string_view tool, const ToolContext& context,
                                                       const GuardedWrite& target, std::string_view given,
                                                       std::string_view verb);

}  // namespace tevra::tools
