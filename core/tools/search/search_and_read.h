// The rendering half of search_and_read, apart so that its windows and its file-by-file output
// cap can be tested on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::tools {

struct FileHits {
  std::string display_path;
  std::filesystem::path path;            // as walked; read again for rendering and read tracking
  std::vector<std::uint64_t> hit_lines;  // 1-based, ascending, at most 8192
  std::uint64_t hits = 0;                // counted in full
};

// The merged windows of `context_lines` around a file's hits, 1-based and inclusive, before the
// file's length cuts the last ones.
std::vector<std::pair<std::uint64_t, std::uint64_t>> hit_windows(const FileHits& file, std::uint64_t context_lines);

// A block of the output as rendered: its whole text when it is at most the `keep` it was rendered
// with, else its text cut there; and the size of all of it.
struct RenderedBlock {
  std::string text;
  std::uint64_t size = 0;
};

// Reads the lines of the 0-based ranges, in order, handing each one's index and the start of its
// text; the file's line count when it ended before the last range did.
using WindowLines = std::function<std::optional<std::uint64_t>(
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
    const std::function<void(std::size_t line, std::string_view text)>& line)>;

// "=== {path} ({hits} hits) ===", then each merged window of `context_lines` around the hits as
// "--- lines a-b ---" and numbered lines, from the lines `read` gives: only the windows' lines
// are read, and only `keep` bytes of the text are kept.
RenderedBlock render_file_block(const FileHits& file, std::uint64_t context_lines, std::uint64_t keep,
                                const WindowLines& read);
// The same over the whole content of the file.
std::string render_file_block(const FileHits& file, std::string_view content, std::uint64_t context_lines);

struct AssembledOutput {
  std::string text;
  std::size_t fully_shown = 0;  // leading blocks that made it whole
};

// The header and as many whole blocks as fit the cap, with the cap's or the collection limit's
// trailer. A block is only ever shown whole, so one rendered with `keep` at least the cap carries
// all the text the output can need.
AssembledOutput assemble_output(std::string_view header, const std::vector<RenderedBlock>& blocks, bool limit_reached,
                                std::uint64_t cap);

}  // namespace tevra::tools
