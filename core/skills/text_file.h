// Reading the definition files that loaders find in folders other people control: only regular
// files (links followed) count, and a file is opened so that a FIFO or a device behind a
// file name never blocks the reader. Skill loading and agent definitions use these.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tevra::skills {

// stat(2) with links followed: the entry is a regular file / a folder.
bool is_regular_file_followed(const std::filesystem::path& path);
bool is_directory_followed(const std::filesystem::path& path);

// The whole file as UTF-8 text. The error is the system's text ("No such file or directory (os
// error 2)"), "not a regular file" when the opened entry is something else, or "stream did not
// contain valid UTF-8".
std::expected<std::string, std::string> read_regular_text_file(const std::filesystem::path& path);

// One definition file read and parsed with `parse` (text -> std::expected<T, E> where E has
// to_string()); a failure adds "read {path}: {error}" or "parse {path}: {error}" to `warnings`.
template <class Parse>
auto parse_definition_file(const std::filesystem::path& path, std::vector<std::string>& warnings, Parse&& parse)
    -> std::optional<typename std::invoke_result_t<Parse, std::string_view>::value_type> {
  auto text = read_regular_text_file(path);
  if (!text) {
    warnings.push_back("read " + path.string() + ": " + text.error());
    return std::nullopt;
  }
  auto parsed = parse(std::string_view(*text));
  if (!parsed) {
    warnings.push_back("parse " + path.string() + ": " + parsed.error().to_string());
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace tevra::skills
