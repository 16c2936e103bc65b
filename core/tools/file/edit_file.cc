// edit_file: replaces one occurrence of a text (or every exact one) in a file the session has read.
#include "core/tools/file/edit_match.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/write_guard.h"

namespace tevra::tools {

struct EditFileInput {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

}  // namespace tevra::tools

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

constexpr std::string_view kEditFileDescription =
    "Replace a single occurrence of exact text in a file, or every occurrence with replace_all=true.\n"
    "read_file must have been called on this path in the current session; otherwise the edit is rejected.\n"
    "old_string must match the file's raw content, without the line-number prefixes that read_file adds for\n"
    "display. Match strategy: 1) exact match; 2) if there is none, a whitespace-tolerant fallback that ignores\n"
    "leading-whitespace mismatches line by line and re-indents new_string to the file's indentation style (only\n"
    "when replace_all is false); 3) on a miss, the error lists the 3 closest lines of the file so old_string can\n"
    "be fixed directly. With replace_all=false the match must be unique: add surrounding lines when it is not.\n"
    "An empty new_string deletes the matched text. To make several edits to one file in one call use\n"
    "multi_edit (applied atomically); to create a file or fully overwrite one use write_file.";

constexpr std::string_view kEditFileOldStringDescription =
    "The exact text to replace. Use the smallest snippet that identifies the location uniquely (usually 2-4 "
    "lines of surrounding context) and avoid pasting large blocks. It must match the file's raw bytes: never "
    "include the line-number prefixes that read_file shows, which are display-only. The prefix format is "
    "leading spaces, the line number, two spaces, then the file content; for example, when read_file shows "
    "`  12  let x = 1;` the old_string must be `let x = 1;`. Must be non-empty and contain at least one "
    "non-whitespace character.";

class EditFileTool final : public Tool {
 public:
  explicit EditFileTool(FileToolsOptions options) : options_(std::move(options)) {}

  std::string name() const override { return "edit_file"; }
  std::string description() const override { return std::string(kEditFileDescription); }
  nlohmann::json input_schema() const override {
    return {
        {"type", "object"},
        {"required", {"old_string", "new_string"}},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Path to the file (alias: file_path)."}}},
          {"file_path",
           {{"type", "string"}, {"deprecated", false}, {"description", "Alias of path; either field is accepted."}}},
          {"old_string", {{"type", "string"}, {"description", kEditFileOldStringDescription}}},
          {"new_string",
           {{"type", "string"},
            {"description",
             "Replacement text inserted in place of old_string. Must differ from old_string. May be empty to "
             "delete the matched text."}}},
          {"replace_all",
           {{"type", "boolean"},
            {"default", false},
            {"description",
             "false (default): old_string must match exactly once; errors if it matches multiple places (add "
             "more surrounding context to disambiguate). true: replace every exact occurrence of old_string. "
             "Note: replace_all uses strict exact matching only — the whitespace-tolerant fallback applies "
             "only when replace_all is false."}}}}}};
  }
  PermissionClass permission_class() const override { return PermissionClass::kWrite; }
  std::string display_label() const override { return "Edit"; }
  std::optional<ActivityVerbs> activity_verbs() const override { return ActivityVerbs{"editing", "edited"}; }
  bool auto_allow_any_sandbox() const override { return true; }
  std::string input_summary(const nlohmann::json& input) const override {
    return file_path_summary(options_.working_dir, input);
  }

  ToolCallText call(nlohmann::json raw, const ToolContext& context) const override {
    auto in = read_tool_input<EditFileInput>("edit_file", raw, true);
    if (!in) return std::unexpected(in.error());
    if (auto bad = validate_edit_strings("edit_file", in->old_string, in->new_string)) {
      return std::unexpected(file_tool_error(std::move(*bad)));
    }
    auto target = guard_write(context, in->path);
    if (!target) return std::unexpected(file_tool_error(target.error()));
    auto edit = read_edit_target("edit_file", context, *target, in->path, "edit");
    if (!edit) return std::unexpected(edit.error());
    const std::string* content = &edit->content;

    std::string updated;
    std::size_t count = 0;
    bool lenient = false;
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
      const auto& unique = std::get<EditMatchUnique>(m);
      updated = splice_match(*content, unique, in->new_string);
      lenient = unique.lenient;
      count = 1;
    }
    auto committed = commit_file_edit("edit_file", context, options_, edit->site, *content, updated);
    if (!committed) return std::unexpected(committed.error());
    std::string out = "Replaced " + std::to_string(count) + " occurrence(s) in " + target->target.string();
    if (lenient) out += " [matched ignoring leading whitespace; aligned new_string to file's indentation]";
    return out;
  }

 private:
  FileToolsOptions options_;
};

}  // namespace

ToolHandle make_edit_file_tool(const FileToolsOptions& options) { return std::make_shared<EditFileTool>(options); }

}  // namespace tevra::tools
