// Reads one window of a text file line by line, keeping in memory only what the answer can use:
// the first bytes for the stamp and the binary test, each line up to what the clip keeps, and
// the rendered text up to a byte budget (its full length is still counted for the guard report).
// Used by read_file and read_files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/tools/file/file_io.h"

namespace tevra::tools {

struct WindowRead {
  FileMeta meta;
  std::string first_bytes;       // the first up to 4096 bytes of the file
  bool binary = false;           // NUL among the first 1024 bytes; nothing below is filled then
  std::string text;              // the numbered lines joined with "\n", first `keep_bytes` bytes
  std::uint64_t text_bytes = 0;  // full length of that joined text
  std::uint64_t lines_shown = 0;
  std::uint64_t total_lines = 0;  // pieces of the file; counted only with `count_all`
};

// The lines offset .. offset + limit - 1 (1-based) of `path`, numbered. Reading stops after the
// window unless `count_all` asks for the number of lines too.
std::expected<WindowRead, FileIoError> read_window(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t limit, std::uint64_t keep_bytes, bool count_all);

}  // namespace tevra::tools
