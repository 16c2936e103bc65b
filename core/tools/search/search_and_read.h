// The rendering half of search_and_read, apart so that its windows and its file-by-file output
// cap can be tested on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::tools {

struct FileHits {
  std::string display_path;
  std::filesystem::path path;            // as walked; read again for rendering and read tracking
  std::vector<std::uint64_t> hit_lines;  // 1-based, ascending, at most 8192
  std::uint64_t hits = 0;                // counted in full
};

// "=== {path} ({hits} hits) ===", then each merged window of `context_lines` around the hits as
// "--- lines a-b ---" and numbered lines.
std::string render_file_block(const FileHits& file, std::string_view content, std::uint64_t context_lines);

struct AssembledOutput {
  std::string text;
  std::size_t fully_shown = 0;  // leading blocks that made it whole
};

// The header and as many whole blocks as fit the cap, with the cap's or the collection limit's
// trailer.
AssembledOutput assemble_output(std::string_view header, const std::vector<std::string>& blocks, bool limit_reached,
                                std::uint64_t cap);

}  // namespace tevra::tools
