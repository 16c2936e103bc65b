// multi_edit: several find-and-replace edits to one file, applied in memory in order and written
// once, only when every edit succeeded.
#include "core/tools/file/edit_match.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/write_guard.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

// One find-and-replace step. Without replace_all, old_string has to match exactly one place in the
// text as the earlier edits left it.
struct MultiEditEdit {
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};
struct MultiEditInput {
  std::string path;
  std::vector<MultiEditEdit> edits;
};

}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::MultiEditEdit> {
  using T = tevra::tools::MultiEditEdit;
  static constexpr std::string_view name = "Edit";
  // Only replace_all has a default, so input that leaves it out asks for a single replacement.
  static inline const auto fields = std::tuple{field("old_string", &T::old_string), field("new_string", &T::new_string),
                                               field("replace_all", &T::replace_all, with_default(false))};
};
template <>
struct tevra::json::Describe<tevra::tools::MultiEditInput> {
  using T = tevra::tools::MultiEditInput;
  static constexpr std::string_view name = "MultiEditInput";
  static inline const auto fields = std::tuple{field("path", &T::path), field("edits", &T::edits)};
};

namespace tevra::tools {
namespace {

constexpr std::size_t kMaxEdits = 20;

// Holds nothing but its options between calls. Each call edits a local string, so returning an
// error at any edit drops the ones already applied.
class MultiEditTool final : public BuiltinTool {
 public:
  explicit MultiEditTool(FileToolsOptions options)
      : BuiltinTool(BuiltinToolId::kMultiEdit), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    // The input here is raw JSON, so its shape is checked before path is used; without a string
    // path the general summary takes over.
    if (!input.is_object() || !input.contains("path") || !input["path"].is_string()) {
      return tool_input_summary(input);
    }
    std::size_t n = 0;
    // Counts the entries in edits, not the occurrences they will replace; a missing or non-array
    // value shows as 0.
    if (auto it = input.find("edits"); it != input.end() && it->is_array()) n = it->size();
    return file_path_summary(options_.working_dir, input) + " · " + std::to_string(n) + " 处";
  }

  ToolCallText call(nlohmann::json raw, const ToolContext& context) const override {
    auto in = read_tool_input<MultiEditInput>("multi_edit", raw, true);
    if (!in) return std::unexpected(in.error());
    if (in->edits.empty()) {
      return std::unexpected(file_tool_error("multi_edit: invalid input: edits must contain at least 1 entry"));
    }
    if (in->edits.size() > kMaxEdits) {
      return std::unexpected(file_tool_error("multi_edit: invalid input: edits may contain at most " +
                                             std::to_string(kMaxEdits) + " entries"));
    }
    // All edits are checked before the target is resolved or read, so a bad last entry fails
    // before any matching starts.
    for (const auto& e : in->edits) {
      if (auto bad = validate_edit_strings("multi_edit", e.old_string, e.new_string)) {
        return std::unexpected(file_tool_error(std::move(*bad)));
      }
    }
    auto target = guard_write(context, in->path);
    if (!target) return std::unexpected(file_tool_error(target.error()));
    auto edit = read_edit_target("multi_edit", context, *target, in->path, "edit");
    if (!edit) return std::unexpected(edit.error());
    // Points into edit, which therefore has to stay alive and unchanged until the commit below.
    const std::string* content = &edit->content;

    // The edits change this copy, while *content stays as it was read, because the commit takes
    // both the old and the new text.
    std::string text = *content;
    std::size_t singles = 0, replace_alls = 0, total = 0, lenient = 0;
    // Order matters, since each edit searches the result of the one before. If edit[0] turns foo
    // into bar and edit[1] turns bar into baz, a lone foo ends as baz; had the file already held
    // one bar, edit[1] would face two matches and fail.
    for (std::size_t i = 0; i < in->edits.size(); ++i) {
      const auto& e = in->edits[i];
      const std::string prefix = "multi_edit: edit[" + std::to_string(i) + "] failed: ";
      if (e.replace_all) {
        std::size_t n = 0;
        std::string next = replace_every(text, e.old_string, e.new_string, &n);
        // A replace_all that hits nothing fails the whole call, just as a missing single match
        // does.
        if (n == 0) return std::unexpected(file_tool_error(prefix + "no matches for old_string (no edits applied)"));
        text = std::move(next);
        ++replace_alls;
        total += n;
        // Leaves out the single-match path, so replace_all edits never add to singles or lenient.
        continue;
      }
      EditMatchOutcome m = edit_match(text, e.old_string);
      if (auto* amb = std::get_if<EditMatchAmbiguous>(&m)) {
        return std::unexpected(file_tool_error(prefix + "expected exactly 1 match, found " +
                                               std::to_string(amb->count) +
                                               ". Add more surrounding lines to old_string for uniqueness. (no edits "
                                               "applied)"));
      }
      if (std::holds_alternative<EditMatchNotFound>(m)) {
        // The message is built from the working text, which may already differ from the file
        // through earlier edits.
        return std::unexpected(file_tool_error(not_found_message(prefix + "old_string not found", text, e.old_string) +
                                               " (no edits applied)"));
      }
      // Ambiguous and not-found outcomes have returned by now; std::get would throw on either of
      // them.
      const auto& unique = std::get<EditMatchUnique>(m);
      text = splice_match(text, unique, e.new_string);
      ++singles;
      ++total;
      if (unique.lenient) ++lenient;
    }
    // Reached only after every edit matched, and the one place in this call that hands over the
    // new text.
    auto shown = commit_file_edit("multi_edit", context, options_, edit->site, *content, text);
    if (!shown) return std::unexpected(shown.error());
    // The counts differ on purpose: two single edits plus one replace_all with 5 hits report 3
    // edits, 2 single-replace, 1 replace-all and 7 occurrences.
    std::string out = "Applied " + std::to_string(in->edits.size()) + " edit(s) to " + *shown + " (" +
                      std::to_string(singles) + " single-replace, " + std::to_string(replace_alls) +
                      " replace-all, total " + std::to_string(total) + " occurrences)";
    if (lenient != 0) {
      out += " (" + std::to_string(lenient) + " of " + std::to_string(in->edits.size()) + " edits matched leniently)";
    }
    return out;
  }

 private:
  FileToolsOptions options_;
};

}  // namespace

ToolHandle make_multi_edit_tool(const FileToolsOptions& options) { return std::make_shared<MultiEditTool>(options); }

}  // namespace tevra::tools
