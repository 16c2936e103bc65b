// The shapes of file content the read tools return: numbered lines with the long-line clip, the
// binary and image tests, the "unchanged" stub, and the display path of a file. Shared by
// read_file, read_files and the search tools that show file lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::tools {

inline constexpr std::size_t kClipLineBytes = 2000;
inline constexpr std::size_t kBinaryProbeBytes = 1024;

// A line of at most 2000 bytes unchanged; a longer one cut at the last character boundary at or
// before byte 2000, then " [truncated]".
std::string clip_line(std::string_view text);
// The line number right-aligned in four columns (wider numbers not cut), two spaces, the clipped
// text: "   7  foo".
std::string number_line(std::uint64_t n, std::string_view text);
// A NUL byte among the first 1024 bytes.
bool looks_binary(std::string_view bytes);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by the leading signature, else none.
std::optional<std::string> detect_image_mime(std::string_view bytes);
// The refusal of a binary file: the image message naming `path_as_given`, or the plain one.
std::string binary_refusal(std::string_view bytes, std::string_view path_as_given);
// "File {path} unchanged since last read at lines {offset}-{end}. ..." with end saturating.
std::string unchanged_stub(std::string_view display_path, std::uint64_t offset, std::uint64_t limit);
// The path relative to the working folder when it lies inside it, else the whole path.
std::string display_path(const std::filesystem::path& resolved, const std::filesystem::path& working_dir);

}  // namespace tevra::tools
