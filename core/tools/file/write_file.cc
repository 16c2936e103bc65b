// write_file: creates a file or replaces its whole content, refusing to overwrite a file the
// session has not read.
#include "core/tools/file/checkpoint_baselines.h"
#include "core/tools/file/file_diff.h"
#include "core/tools/file/file_io.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_format.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/write_guard.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

// When call() has moved the content out of the JSON, the reader fills `content` with an empty
// string and the real bytes are put back afterwards.
struct WriteFileInput {
  std::string path;
  std::string content;
};

}  // namespace tevra::tools

// A template can be specialized only from a namespace that encloses it, so tevra::tools is closed
// here and reopened below. This must stand before call() uses read_tool_input with the type.
template <>
struct tevra::json::Describe<tevra::tools::WriteFileInput> {
  using T = tevra::tools::WriteFileInput;
  static constexpr std::string_view name = "WriteFileInput";
  static inline const auto fields = std::tuple{field("path", &T::path), field("content", &T::content)};
};

namespace tevra::tools {
namespace {

class WriteFileTool final : public BuiltinTool {
 public:
  explicit WriteFileTool(FileToolsOptions options)
      : BuiltinTool(BuiltinToolId::kWriteFile), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    return file_path_summary(options_.working_dir, input);
  }

  ToolCallText call(nlohmann::json raw, const ToolContext& context) const override {
    // The content is taken out of the input, not copied: a file of any size is held once.
    std::optional<std::string> content;
    // The empty string left behind keeps the field present and of the right type for the reader.
    // Content that is not a string stays untouched, so the reader judges it as it came.
    if (auto it = raw.find("content"); it != raw.end() && it->is_string()) {
      content = std::move(it->get_ref<std::string&>());
      *it = std::string();
    }
    auto in = read_tool_input<WriteFileInput>("write_file", raw);
    if (!in) return std::unexpected(in.error());
    if (content) in->content = std::move(*content);
    content.reset();
    auto guarded = guard_write(context, in->path);
    if (!guarded) return std::unexpected(file_tool_error(guarded.error()));
    const std::filesystem::path& path = guarded->target;

    // The folder is opened (and missing folders made) once, below the root the guard accepted;
    // the old content, the write and the new metadata all go through that handle.
    auto site = WriteTarget::open(guarded->root, path, true);
    if (!site) return std::unexpected(file_tool_error(site.error().for_tool("write_file", path)));
    std::optional<std::string> old;
    FileMeta old_meta;
    // Three outcomes: bytes mean an existing file, not found leaves `old` unset and means a new
    // one, and any other error stops the call, so a file that could not be read is never taken for
    // absent. An existing empty file still sets `old` and needs a prior read.
    if (auto bytes = site->read(&old_meta)) {
      old = std::move(*bytes);
    } else if (!bytes.error().not_found()) {
      return std::unexpected(file_tool_error(bytes.error().for_tool("write_file", path)));
    }
    auto tracker = tracker_of(context);
    if (old && !tracker->was_read(path)) {
      return std::unexpected(
          file_tool_error("write_file: refusing to overwrite unread file " + path.string() +
                          "; read it first or use edit_file/patch_file with exact existing content"));
    }
    // The stamp is made from the bytes and metadata just read through the handle, so it describes
    // the file as it is now, not as the tracker remembers it.
    if (old) {
      if (auto refused = refuse_if_changed_since_read("write_file", context, path, in->path, "write it",
                                                      file_stamp(old_meta.size, old_meta.modified, *old))) {
        return std::unexpected(std::move(*refused));
      }
    }
    // Must come before the write, which replaces the old content on disk, and after the refusals,
    // so a refused call captures nothing.
    if (context.shared.checkpoints) context.shared.checkpoints->capture(path);
    auto meta = site->write(in->content);
    if (!meta) return std::unexpected(file_tool_error(meta.error().for_tool("write_file", path)));
    // Records the new content as read; without this the session's next write to the file would be
    // refused as unread or changed.
    tracker->record_read(path, file_stamp(meta->size, meta->modified, in->content));
    if (options_.on_file_changed) options_.on_file_changed(context, path);
    // `old` is passed as an optional so that a new file can be told from one that was empty. The
    // send result is dropped because the write has already succeeded.
    if (auto diff = file_diff_from_contents(old, in->content, display_path(path, context.working_dir),
                                            context.tool_call_id)) {
      protocol::ev::FileDiff event;
      event.diff = std::move(*diff);
      (void)protocol::agent_event_send(context.events, protocol::AgentEvent(std::move(event)));
    }
    // The size counts bytes, not characters: `é` in UTF-8 counts as 2.
    return "Wrote " + std::to_string(in->content.size()) + " bytes to " + path.string();
  }

 private:
  FileToolsOptions options_;
};

}  // namespace

ToolHandle make_write_file_tool(const FileToolsOptions& options) { return std::make_shared<WriteFileTool>(options); }

}  // namespace tevra::tools
