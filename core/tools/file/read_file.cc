// read_file: one window of a text file as numbered lines, under the read cap, with the
// "unchanged" stub for a repeated window.
#include <optional>

#include "core/platform/model_path.h"
#include "core/tools/builtin_specs.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/guard_output.h"
#include "core/tools/file/read_format.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/read_window.h"
#include "core/tools/file/settings_guard.h"

namespace tevra::tools {

// These defaults are stated again in the Describe below, and ReadWindowKey and
// track_read_file_call also fall back to 1 and 2000. Change them together, or a call that omits a
// field is keyed as a different window in different places.
struct ReadFileInput {
  std::string path;
  std::uint64_t offset = 1;
  std::uint64_t limit = 2000;
  bool force = false;
};

}  // namespace tevra::tools

// The tools namespace is closed around this because a specialization of a template in tevra::json
// cannot be declared from inside tevra::tools.
template <>
struct tevra::json::Describe<tevra::tools::ReadFileInput> {
  using T = tevra::tools::ReadFileInput;
  static constexpr std::string_view name = "ReadFileInput";
  static inline const auto fields = std::tuple{
      field("path", &T::path), field("offset", &T::offset, with_default<std::uint64_t>(1)),
      field("limit", &T::limit, with_default<std::uint64_t>(2000)), field("force", &T::force, with_default(false))};
};

namespace tevra::tools {
namespace {

class ReadFileTool final : public BuiltinTool {
 public:
  explicit ReadFileTool(FileToolsOptions options)
      : BuiltinTool(BuiltinToolId::kReadFile), options_(std::move(options)) {}

  // Works on the raw JSON, not a parsed ReadFileInput, so it checks the type of each field itself
  // and falls back to the generic summary when there is no string path. A limit without an offset
  // adds nothing to the path.
  std::string input_summary(const nlohmann::json& input) const override {
    if (!input.is_object() || !input.contains("path") || !input["path"].is_string()) {
      return tool_input_summary(input);
    }
    std::string out = file_path_summary(options_.working_dir, input);
    auto offset = input.find("offset");
    auto limit = input.find("limit");
    const bool has_offset = offset != input.end() && is_unsigned_integer(*offset);
    // A zero limit counts as absent, since the range would otherwise end before it starts.
    const bool has_limit = limit != input.end() && is_unsigned_integer(*limit) && limit->get<std::uint64_t>() != 0;
    if (has_offset && has_limit) {
      const std::uint64_t o = offset->get<std::uint64_t>();
      // Both ends are inclusive: offset 10 with limit 5 gives ":10-14".
      out += ":" + std::to_string(o) + "-" + std::to_string(o + limit->get<std::uint64_t>() - 1);
    } else if (has_offset) {
      out += ":" + std::to_string(offset->get<std::uint64_t>());
    }
    return out;
  }

  ToolCallText call(nlohmann::json raw, const ToolContext& context) const override {
    return read(std::move(raw), context, nullptr);
  }

  // As `call`; a window that holds no line (an empty file, an offset past its end) is marked as
  // having gone nowhere, the model reading the same text.
  ToolCallResult call_output(nlohmann::json raw, const ToolContext& context) const override {
    bool nothing = false;
    ToolCallText text = read(std::move(raw), context, &nothing);
    return output_of(std::move(text), nothing);
  }

 private:
  // Does the work of both entry points. `nothing` may be null, and it is written only once a
  // window has been read, so an error or an "unchanged" stub leaves the caller's value as it was.
  ToolCallText read(nlohmann::json raw, const ToolContext& context, bool* nothing) const {
    auto in = read_tool_input<ReadFileInput>("read_file", raw);
    if (!in) return std::unexpected(in.error());
    if (in->offset == 0) return std::unexpected(file_tool_error("read_file: invalid input: offset must be >= 1"));
    // read_window computes limit - 1 in unsigned arithmetic, which would wrap at zero.
    if (in->limit == 0) return std::unexpected(file_tool_error("read_file: invalid input: limit must be >= 1"));
    const std::filesystem::path path = platform::resolve_tool_path(context.working_dir, in->path);
    if (auto why = settings_access_refusal(context, path))
      return std::unexpected(file_tool_error("read_file: " + *why));

    auto meta = file_metadata(path);
    if (!meta) return std::unexpected(file_tool_error(meta.error().for_tool("read_file", path)));
    if (!meta->regular && !meta->directory) {
      return std::unexpected(file_tool_error("read_file: not a regular file: " + path.string()));
    }
    const ReadWindowKey key = read_window_key(path, in->offset, in->limit);
    auto& cache = context.shared.read_window_cache;
    // `force` skips only this lookup; a forced read still refreshes the cache entry below. A file
    // with no known modification time is read again each time.
    if (!in->force && meta->modified && cache) {
      // Tests for equality, not for a newer time, so a file put back with an older timestamp is
      // read again too.
      if (auto seen = cache->lookup(key); seen && *seen == *meta->modified) {
        return unchanged_stub(display_path(path, context.working_dir), in->offset, in->limit);
      }
    }

    const std::uint64_t cap = context.repo_search.read.max_result_bytes;
    auto window = read_window(path, in->offset, in->limit, cap, false);
    if (!window) return std::unexpected(file_tool_error(window.error().for_tool("read_file", path)));
    if (window->binary) return std::unexpected(file_tool_error(binary_refusal(window->first_bytes, in->path)));

    if (nothing != nullptr) *nothing = window->lines_shown == 0;
    // Uses the metadata that came with the window, not the earlier `meta`, so the stamp's size and
    // time belong to the same opening of the file as its bytes.
    const FileStamp stamp = file_stamp(window->meta.size, window->meta.modified, window->first_bytes);
    CappedOutput capped = guard_cap_output_head(window->text, window->text_bytes, cap);
    tracker_of(context)->record_read(path, stamp);
    // A cut window is not cached: the stub would tell the model that the earlier result still
    // holds, though part of the window was not in it. The tracker above records the file either
    // way.
    if (!capped.cut && window->meta.modified && cache) cache->insert(key, *window->meta.modified);
    guard_record_report(context, "read_file", window->text_bytes, capped.text.size(), cap, capped.cut);
    // The move is needed because `capped.text` is a member, which a plain return would copy.
    return std::move(capped.text);
  }

  // Only input_summary uses this; read resolves paths against the context's working folder.
  FileToolsOptions options_;
};

}  // namespace

ToolHandle make_read_file_tool(const FileToolsOptions& options) { return std::make_shared<ReadFileTool>(options); }

}  // namespace tevra::tools
