// Small producers of toolkit lines shared by several blocks and cells: the permission block's
// body lines, the shimmer of a task in progress, bulleted notice lines, indented output lines,
// the file count of a grouped read, the memory picker's label widths, the subfolder listing
// behind directory completion, composer text insertion and the new-side lines of a diff.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/protocol/events.h"
#include "ui/term/style.h"
#include "ui/term/text_area.h"

namespace tevra::tui {

// One line of the permission request block's body.
namespace body_item {
struct Title {
  std::string title;
  std::optional<std::string> warning;
  bool strong = false;  // the warning in the strong (amber) colour
};
struct Field {
  std::string label;
  std::string value;
};
struct Continuation {
  std::string text;
};
struct Command {
  std::string text;
  std::string prefix;  // such as "$ "
};
struct More {};
}  // namespace body_item
using PermissionBodyItem =
    std::variant<body_item::Title, body_item::Field, body_item::Continuation, body_item::Command, body_item::More>;

// The item as one line at `width` columns; texts are cut with an ellipsis (the More line ignores
// the width).
term::Line permission_body_line(const PermissionBodyItem& item, std::size_t width, bool light);

// One span per grapheme cluster, coloured from an eight-step palette shifted by `tick`.
std::vector<term::Span> shimmer_spans(std::string_view text, std::uint32_t tick, bool light);

// Two spaces and the cleaned string, the whole line in `style`.
std::vector<term::Line> indented_output_lines(const std::vector<std::string>& strings, const term::Style& style);

// For read_files the number of entries of its "files" array (at least 1); 1 otherwise.
std::uint64_t read_files_count(std::string_view tool_name, std::string_view input_json);

// Display width of the memory picker's option label 0, 1 or 2 (0 for any other index).
std::size_t memory_option_label_width(std::size_t index);

// Names of the plain subfolders of `folder` (no links) starting with `prefix`, in listing order.
std::vector<std::string> read_dir_entries(const std::filesystem::path& folder, std::string_view prefix);

// Deletes the selection (the cut buffer keeps what it held), then inserts `text` at the cursor
// as one undo step, one carriage return before each line feed dropped.
void composer_set_text(term::TextArea& area, std::string_view text);

// (new line number, text) of every context and added line of the hunks: numbers count up from
// each hunk's new start; removed lines are skipped.
std::vector<std::pair<std::uint64_t, std::string>> new_side_lines(const std::vector<protocol::DiffHunk>& hunks);

}  // namespace tevra::tui
