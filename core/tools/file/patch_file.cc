// patch_file: replaces or inserts whole lines by line number, guarded by the old block, which
// also relocates a patch whose line numbers have gone stale.
#include <limits>

#include "core/base/utf8.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/write_guard.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

// A patch of old_line_count whole lines beginning at the 1-based start_line. A count of 0 inserts
// before that line, and empty new_content with a positive count deletes the lines.
struct PatchFileInput {
  std::string path;
  std::uint64_t start_line = 0;
  std::uint64_t old_line_count = 0;
  std::string new_content;
  // Optional only for insertions. It is compared byte for byte, so it has to carry the line end of
  // its last line wherever the file has one.
  std::optional<std::string> expected_old;
};

}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::PatchFileInput> {
  using T = tevra::tools::PatchFileInput;
  static constexpr std::string_view name = "PatchFileInput";
  static inline const auto fields = std::tuple{
      field("path", &T::path), field("start_line", &T::start_line), field("old_line_count", &T::old_line_count),
      field("new_content", &T::new_content), field("expected_old", &T::expected_old, omit_if_none)};
};

namespace tevra::tools {
namespace {

// Byte offsets where each line starts, plus the end of the content: lines split after every
// "\n", a last line without one counting too.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> out{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A line end that closes the text starts no further line: "a\nb\n" gives 0, 2, 4 and "a\nb"
    // gives 0, 2, 3, two lines in both cases.
    if (text[i] == '\n' && i + 1 < text.size()) out.push_back(i + 1);
  }
  if (!text.empty()) out.push_back(text.size());
  return out;  // N + 1 entries (1 for the empty text)
}

// Counts lines by the same rule as line_starts, with an unfinished last line as one more: "a\nb"
// is 2. The early return also keeps back() off an empty view.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (text.back() != '\n');
}

class PatchFileTool final : public BuiltinTool {
 public:
  explicit PatchFileTool(FileToolsOptions options)
      : BuiltinTool(BuiltinToolId::kPatchFile), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    return file_path_summary(options_.working_dir, input);
  }

  ToolCallText call(nlohmann::json raw, const ToolContext& context) const override {
    auto fail = [](std::string msg) -> ToolCallText { return std::unexpected(file_tool_error(std::move(msg))); };
    auto in = read_tool_input<PatchFileInput>("patch_file", raw);
    if (!in) return std::unexpected(in.error());
    // Rejecting 0 here keeps each start_line - 1 below from wrapping around.
    if (in->start_line == 0) return fail("patch_file: start_line must be >= 1");
    if (in->old_line_count > 0) {
      if (!in->expected_old) return fail("patch_file: expected_old is required when replacing existing lines");
      // A whitespace-only block could match blank lines in many places and would prove little
      // about the target.
      if (base::trim_ws(*in->expected_old).empty()) {
        return fail("patch_file: expected_old must include non-whitespace content");
      }
    } else if (in->new_content.empty()) {
      return fail("patch_file: insertion new_content must be non-empty");
    }
    auto target = guard_write(context, in->path);
    // guard_write yields a plain message that still needs wrapping, whereas the error of
    // read_edit_target is passed on as it is.
    if (!target) return fail(target.error());
    auto read = read_edit_target("patch_file", context, *target, in->path, "patch");
    if (!read) return std::unexpected(read.error());
    const std::string& content = read->content;

    const std::vector<std::size_t> starts = line_starts(content);
    const std::uint64_t n = starts.size() - 1;
    // One line past the end is allowed for appending: with 3 lines, start_line 4 and a count of 0
    // pick the empty range at the end of the content.
    if (in->start_line - 1 > n) {
      return fail("patch_file: start_line " + std::to_string(in->start_line) + " is past end of file (" +
                  std::to_string(n) + " lines)");
    }
    // Without this check the sum below could wrap. With start_line 3 and a count one below the
    // maximum it would become 0, pass the length check and put the range's end before its start.
    if (in->old_line_count > std::numeric_limits<std::uint64_t>::max() - (in->start_line - 1)) {
      return fail("patch_file: line range overflow");
    }
    const std::uint64_t end_line = in->start_line - 1 + in->old_line_count;
    if (end_line > n) {
      return fail("patch_file: line range " + std::to_string(in->start_line) + "+" +
                  std::to_string(in->old_line_count) + " exceeds file length " + std::to_string(n));
    }
    // starts has n + 1 entries and both indexes are at most n, so the lookups stay in bounds; the
    // end offset is where the line after the range begins.
    std::size_t range_start = starts[in->start_line - 1];
    std::size_t range_end = starts[end_line];
    bool relocated = false;
    // The requested position wins whenever its text matches, even if the same block also occurs
    // elsewhere; the search runs only on a mismatch.
    if (in->expected_old &&
        std::string_view(content).substr(range_start, range_end - range_start) != *in->expected_old) {
      const std::string& want = *in->expected_old;
      std::size_t found = 0, at = 0;
      // An empty string would be found at the same position again and again, and want.back() needs
      // at least one character.
      if (!want.empty()) {
        for (std::size_t pos = content.find(want); pos != std::string::npos;
             pos = content.find(want, pos + want.size())) {
          const bool starts_line = pos == 0 || content[pos - 1] == '\n';
          // Together with starts_line this admits whole lines only. In "a\nb\nc\n" the block "b"
          // is refused because its line end is missing, while "b\n" is accepted.
          const bool ends_line = pos + want.size() == content.size() || want.back() == '\n';
          if (starts_line && ends_line) {
            if (found == 0) at = pos;
            ++found;
          }
        }
      }
      if (found == 0) {
        return fail("patch_file: expected_old does not match target range and was not found as an exact line block");
      }
      // With several candidates there is no telling which one was meant, so none is changed.
      if (found > 1) {
        return fail("patch_file: expected_old does not match target range and matches " + std::to_string(found) +
                    " line blocks; make it unique");
      }
      // The block found replaces the requested range entirely, including its length, so
      // old_line_count no longer matters.
      range_start = at;
      range_end = at + want.size();
      relocated = true;
    }

    std::string replacement = in->new_content;
    if (!replacement.empty() && replacement.back() != '\n' && range_end < content.size()) replacement += '\n';
    // Inserting after a last line that has no line end would glue the new text onto that line:
    // end the line first.
    const bool insertion = !relocated && range_start == range_end;
    // Inserting "b" at start_line 2 into "a" thus gives "a\nb".
    if (insertion && range_start == content.size() && !content.empty() && content.back() != '\n') {
      replacement.insert(replacement.begin(), '\n');
    }
    const std::string_view old_range = std::string_view(content).substr(range_start, range_end - range_start);
    // Compared after the line end was added, so new_content "b" counts as equal to an existing
    // "b\n" that has text after it.
    if (old_range == replacement) return fail("patch_file: target range already equals new_content");

    // Built as a separate string because old_range is a view into content, and the commit needs
    // the old text intact.
    std::string updated;
    updated.reserve(content.size() - old_range.size() + replacement.size());
    updated.append(content, 0, range_start);
    updated += replacement;
    updated.append(content, range_end, std::string::npos);
    auto committed = commit_file_edit("patch_file", context, options_, read->site, content, updated);
    if (!committed) return std::unexpected(committed.error());
    // Lines are counted from the range actually replaced, so an insertion reports 0.
    return "Patched " + std::to_string(count_lines(old_range)) + " line(s) at " + target->target.string() + ":" +
           std::to_string(in->start_line);
  }

 private:
  FileToolsOptions options_;
};

}  // namespace

ToolHandle make_patch_file_tool(const FileToolsOptions& options) { return std::make_shared<PatchFileTool>(options); }

}  // namespace tevra::tools
