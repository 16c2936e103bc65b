/*
 * The shared steps around a file edit. `read_edit_target` lets an edit begin only on a file that
 * was read and has not changed since, and returns the opened target with its bytes;
 * `commit_file_edit` then captures the baseline, writes, updates the tracker, notifies and sends a
 * diff. The tracker joins the two: the stamp recorded after a commit is what the next edit of that
 * file is checked against.
 */
#include "core/base/utf8.h"
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/file_diff.h"
#include "core/tools/file/file_io.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_format.h"
#include "core/tools/file/read_tracker.h"

namespace tevra::tools {

std::optional<AgentError> refuse_if_changed_since_read(std::string_view tool, const ToolContext& context,
                                                       const std::filesystem::path& target, std::string_view given,
                                                       std::string_view verb, const FileStamp& current) {
  if (tracker_of(context)->unchanged_since_read(target, current)) return std::nullopt;
  // The file differs from what was read, so its cached windows are dropped along with the refusal.
  if (context.shared.read_window_cache) context.shared.read_window_cache->forget_file(target);
  return file_tool_error(changed_since_read_message(tool, target, given, verb, offered_read_tool(context)));
}

std::expected<EditTarget, AgentError> read_edit_target(std::string_view tool, const ToolContext& context,
                                                       const GuardedWrite& guarded, std::string_view given,
                                                       std::string_view verb) {
  const std::filesystem::path& target = guarded.target;
  // Checked before opening, so a file that was never read is refused without being touched.
  if (!tracker_of(context)->was_read(target)) {
    return std::unexpected(file_tool_error(not_read_message(tool, target, given, verb, offered_read_tool(context))));
  }
  auto site = WriteTarget::open(guarded.root, target, false);
  if (!site) return std::unexpected(file_tool_error(site.error().for_tool(tool, target)));
  FileMeta meta;
  auto bytes = site->read(&meta);
  if (!bytes) return std::unexpected(file_tool_error(bytes.error().for_tool(tool, target)));
  // The stamp is made from the very bytes returned below, so the check covers exactly the content
  // the edit will be worked out on.
  if (auto refused = refuse_if_changed_since_read(tool, context, target, given, verb,
                                                  file_stamp(meta.size, meta.modified, *bytes))) {
    return std::unexpected(std::move(*refused));
  }
  // Comes after the change check, so a file that was both altered and made invalid is reported as
  // changed.
  if (!base::utf8_is_valid(*bytes)) {
    return std::unexpected(file_tool_error(std::string(tool) + ": stream did not contain valid UTF-8"));
  }
  return EditTarget{std::move(*site), std::move(*bytes)};
}

std::expected<std::string, AgentError> commit_file_edit(std::string_view tool, const ToolContext& context,
                                                        const FileToolsOptions& options, const WriteTarget& site,
                                                        const std::optional<std::string>& old_bytes,
                                                        std::string_view new_content) {
  const std::filesystem::path& target = site.path();
  // Must precede the write, or the baseline would hold the new content and a new file would look
  // as if it had existed. If the write then fails and leaves the file as it was,
  // `checkpoint_finalize` drops the entry.
  if (context.shared.checkpoints) context.shared.checkpoints->capture(target);
  auto meta = site.write(new_content);
  if (!meta) return std::unexpected(file_tool_error(meta.error().for_tool(tool, target)));
  // Counts the tool's own write as a read, so a second edit in a row is not refused as a change
  // from outside.
  tracker_of(context)->record_read(target, file_stamp(meta->size, meta->modified, new_content));
  if (options.on_file_changed) options.on_file_changed(context, target);
  std::string shown = display_path(target, context.working_dir);
  // By now the edit is on disk, so a missing diff or an event that cannot be sent does not turn it
  // into an error.
  if (auto diff = file_diff_from_contents(old_bytes, new_content, shown, context.tool_call_id)) {
    protocol::ev::FileDiff event;
    event.diff = std::move(*diff);
    (void)protocol::agent_event_send(context.events, protocol::AgentEvent(std::move(event)));
  }
  return shown;
}

std::vector<ToolHandle> make_file_tools(const FileToolsOptions& options) {
  return {make_read_file_tool(options), make_read_files_tool(options), make_write_file_tool(options),
          make_edit_file_tool(options), make_multi_edit_tool(options), make_patch_file_tool(options)};
}

}  // namespace tevra::tools
