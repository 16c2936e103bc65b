// Where an edit lands: the pair checks both edit tools make, the matcher (exact first, then
// ignoring leading whitespace line by line), the re-indenter for a lenient match, and the
// closest-line hints of the not-found message. Pure functions over in-memory text; used by
// edit_file and multi_edit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tevra::tools {

// The first failing check as "<tool>: old_string must be non-empty" / "... must include
// non-whitespace context" / "<tool>: old_string and new_string must differ"; none when all pass.
std::optional<std::string> validate_edit_strings(std::string_view tool, std::string_view old_string,
                                                 std::string_view new_string);

struct EditMatchUnique {
  std::size_t start = 0;
  std::size_t end = 0;
  bool lenient = false;
  std::size_t base_indent = 0;            // lenient only
  std::vector<std::string> line_indents;  // lenient only: each matched file line's indentation
};
struct EditMatchAmbiguous {
  std::size_t count = 0;
};
struct EditMatchNotFound {};
using EditMatchOutcome = std::variant<EditMatchUnique, EditMatchAmbiguous, EditMatchNotFound>;

EditMatchOutcome edit_match(std::string_view content, std::string_view old_string);

// The replacement fitted to the matched lines' indentation.
std::string reindent_new_string(std::string_view new_string, std::size_t base_indent,
                                const std::vector<std::string>& line_indents);

// `content` with [start, end) replaced as the outcome says (re-indented when lenient).
std::string splice_match(std::string_view content, const EditMatchUnique& match, std::string_view new_string);

// Non-overlapping exact occurrences, scanning from the start.
std::size_t count_occurrences(std::string_view content, std::string_view needle);
// Every non-overlapping occurrence replaced; the count through `replaced`.
std::string replace_every(std::string_view content, std::string_view needle, std::string_view with,
                          std::size_t* replaced);

struct ClosestLine {
  std::uint64_t line_number = 0;
  std::string text;
  bool operator==(const ClosestLine&) const = default;
};
// At most three lines of `content` most like the first five lines of `old_string`, best first.
std::vector<ClosestLine> closest_lines(std::string_view content, std::string_view old_string);

// `sentence` followed by the closest lines and the hint, or the re-read hint for empty content.
std::string not_found_message(std::string_view sentence, std::string_view content, std::string_view old_string);

}  // namespace tevra::tools
