// Reading the definition files that loaders find in folders other people control: only regular
// files (links followed) count, and a file is opened so that a FIFO or a device behind a
// file name never blocks the reader. Skill loading and agent definitions use these.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tevra::skills {

// stat(2) with links followed: the entry is a regular file / a folder.
bool is_regular_file_followed(const std::filesystem::path& path);
bool is_directory_followed(const std::filesystem::path& path);

// The whole file as UTF-8 text. The error is the system's text ("No such file or directory (os
// error 2)"), "not a regular file" when the opened entry is something else, or "stream did not
// contain valid UTF-8".
std::expected<std::string, std::string> read_regular_text_file(const std::filesystem::path& path);

}  // namespace tevra::skills
