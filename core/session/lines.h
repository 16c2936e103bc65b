// Reads a log file line by line without holding it whole: each line is handed over with the
// offset of its first byte, without its "\n". Used by every reader of session logs and of the
// prompt history.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/session/error.h"

namespace tevra::session {

// Calls `on_line(line, offset)` for every line in file order; a last line without "\n" is
// handed over too. Returning false stops the reading. A "\r" before the "\n" is kept: callers
// decide. The open error (kind kNotFound for a missing file) or a read error is returned.
std::expected<void, SessionError> for_each_line(
    const std::filesystem::path& path, const std::function<bool(std::string_view line, std::uint64_t offset)>& on_line);

// An open log read by byte ranges, so that pieces of one file can be read on several threads.
// Lines are the same as for_each_line's.
class LineFile {
 public:
  static std::expected<LineFile, SessionError> open(const std::filesystem::path& path);
  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&&) = delete;
  LineFile(const LineFile&) = delete;
  ~LineFile();

  // The size when opened.
  std::uint64_t size() const { return size_; }

  // Cut points for reading [from, size()) in at most `pieces` runs of whole lines: the first is
  // `from`, the last is size(); piece i is [cuts[i], cuts[i + 1]). A piece may be empty.
  std::expected<std::vector<std::uint64_t>, SessionError> cut(std::uint64_t from, std::size_t pieces) const;

  // Every line that starts in [begin, end) (end may be kUntilEof), in order: `terminated` is
  // false only for a last line without "\n". Returning false stops the reading.
  static constexpr std::uint64_t kUntilEof = ~std::uint64_t{0};
  std::expected<void, SessionError> for_each_line(
      std::uint64_t begin, std::uint64_t end,
      const std::function<bool(std::string_view line, std::uint64_t offset, bool terminated)>& on_line) const;

  // The lines from the last to the first (same lines, same bytes). Returning false stops.
  std::expected<void, SessionError> for_each_line_backward(
      const std::function<bool(std::string_view line)>& on_line) const;

 private:
  LineFile(int fd, std::uint64_t size, std::filesystem::path path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::filesystem::path path_;
};

// How many pieces a read of `bytes` is worth splitting into: one per few MiB, at most one per
// core (and at most 8).
std::size_t line_pieces_for(std::uint64_t bytes);

// Runs work(0) .. work(count - 1), each on its own thread (work(0) on the caller's), and waits
// for all of them.
void run_pieces(std::size_t count, const std::function<void(std::size_t)>& work);

// `line` without one trailing "\r".
std::string_view strip_cr(std::string_view line);

// Sets the length of an existing file (no creation) to `length`.
std::expected<void, SessionError> truncate_file(const std::filesystem::path& path, std::uint64_t length);

}  // namespace tevra::session
