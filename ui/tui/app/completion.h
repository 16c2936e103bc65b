// The composer's completion popups: slash commands (the skills, then the built-in table) while
// the command word is typed, and workspace paths after "@" from an index of the working
// directory built on the first "@" and then only filtered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/tui/app/app.h"

namespace tevra::tui::app {

// The slash popup for the composer text; none while dismissed, for several lines, or once the
// command word is followed by white space. Clamps `slash_selected` to the list.
std::optional<CompletionPopup> compute_slash_completions(TuiApp& app, std::string_view text);

struct PathMatch {
  const FileIndexEntry* entry = nullptr;
  std::uint8_t rank = 4;  // 0 equal, 1 prefix, 2 a segment's prefix, 3 substring, 4 empty fragment
};
// The entries matching a lower-cased fragment, best first (rank, then length, then path), at
// most 50.
std::vector<PathMatch> match_path_candidates(const std::vector<FileIndexEntry>& index, std::string_view fragment);

// The working directory's entries for the path popup, sorted by path.
std::vector<FileIndexEntry> build_file_index(const std::filesystem::path& root);

// The path popup for the token before `cursor` (a byte offset); none while dismissed or when
// the token does not start with "@". Builds `file_index` when absent; clamps `at_selected`.
std::optional<CompletionPopup> compute_at_completions(TuiApp& app, std::string_view text, std::size_t cursor);

// Recomputes the path popup for `text` at `cursor` and moves its highlight by `delta`, wrapping
// around the list. With no popup or nothing in it the highlight goes back to the first row and
// the result is false.
bool refresh_at_completion(TuiApp& app, std::string_view text, std::size_t cursor, std::int32_t delta);

// The path popup for the token before the composer's cursor (its offsets in the composer text),
// read from the cursor's line only, and only as far back as a path can reach.
std::optional<CompletionPopup> composer_at_completion(TuiApp& app);
// `refresh_at_completion` for the composer's text at its cursor.
bool refresh_composer_at_completion(TuiApp& app, std::int32_t delta);

// The byte offset of (row, column in characters) in the composer text (lines joined with "\n").
std::size_t byte_offset(const term::TextArea& composer, std::size_t row, std::size_t col);

// The popup the composer shows now: the path popup first, else the slash popup.
std::optional<CompletionPopup> current_completion(TuiApp& app);

}  // namespace tevra::tui::app
