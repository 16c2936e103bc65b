// edit_file: replaces one occurrence of a text (or every exact one) in a file the session has read.
#include "core/tools/file/edit_match.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/write_guard.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

}  // namespace tevra::tools

// Only replace_all carries a default, so input that leaves it out edits a single match.
template <>
struct tevra::json::Describe<tevra::tools::EditFileInput> {
  using T = tevra::tools::EditFileInput;
  static constexpr std::string_view name = "EditFileInput";
  static inline const auto fields = std::tuple{field("path", &T::path), field("old_string", &T::old_string),
                                               field("new_string", &T::new_string),
                                               field("replace_all", &T::replace_all, with_default(false))};
};

namespace tevra::tools {
namespace {

class EditFileTool final : public BuiltinTool {
 public:
  explicit EditFileTool(FileToolsOptions options)
      : BuiltinTool(BuiltinToolId::kEditFile), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    return file_path_summary(options_.working_dir, input);
  }

  // Works in the order parse, check strings, guard the path, read, match in memory, commit. Every
  // failure before commit_file_edit returns an error, so a bad match never reaches the commit
  // step.
  ToolCallText call(nlohmann::json raw, const ToolContext& context) const override {
    auto in = read_tool_input<EditFileInput>("edit_file", raw, true);
    if (!in) return std::unexpected(in.error());
    // Comes before the path is looked at, because the matching below relies on a non-empty
    // old_string. An empty one would be found at offset 0 yet counted zero times, and edit_match
    // would report an ambiguity of 0.
    if (auto bad = validate_edit_strings("edit_file", in->old_string, in->new_string)) {
      return std::unexpected(file_tool_error(std::move(*bad)));
    }
    auto target = guard_write(context, in->path);
    if (!target) return std::unexpected(file_tool_error(target.error()));
    auto edit = read_edit_target("edit_file", context, *target, in->path, "edit");
    if (!edit) return std::unexpected(edit.error());
    // Points into edit, which has to stay alive until the commit below has used the text.
    const std::string* content = &edit->content;

    std::string updated;
    std::size_t count = 0;
    bool lenient = false;
    // This branch matches exactly and has no lenient fallback, so copies that differ in
    // indentation are left alone. With zero hits it stops here instead of committing unchanged
    // text.
    if (in->replace_all) {
      updated = replace_every(*content, in->old_string, in->new_string, &count);
      if (count == 0) return std::unexpected(file_tool_error("edit_file: no matches for old_string"));
    } else {
      EditMatchOutcome m = edit_match(*content, in->old_string);
      if (auto* amb = std::get_if<EditMatchAmbiguous>(&m)) {
        return std::unexpected(file_tool_error("edit_file: expected exactly 1 match, found " +
                                               std::to_string(amb->count) +
                                               ". Add more surrounding lines to old_string for uniqueness."));
      }
      if (std::holds_alternative<EditMatchNotFound>(m)) {
        return std::unexpected(
            file_tool_error(not_found_message("edit_file: old_string not found", *content, in->old_string)));
      }
      // The other two alternatives have already returned, so std::get cannot throw here.
      const auto& unique = std::get<EditMatchUnique>(m);
      updated = splice_match(*content, unique, in->new_string);
      lenient = unique.lenient;
      count = 1;
    }
    // Takes both the text the match was computed on and the finished result, so neither may be
    // altered between matching and this call.
    auto committed = commit_file_edit("edit_file", context, options_, edit->site, *content, updated);
    if (!committed) return std::unexpected(committed.error());
    std::string out = "Replaced " + std::to_string(count) + " occurrence(s) in " + target->target.string();
    // Tells the caller that the written text can differ from new_string in its leading whitespace.
    if (lenient) out += " [matched ignoring leading whitespace; aligned new_string to file's indentation]";
    return out;
  }

 private:
  FileToolsOptions options_;
};

}  // namespace

ToolHandle make_edit_file_tool(const FileToolsOptions& options) { return std::make_shared<EditFileTool>(options); }

}  // namespace tevra::tools
