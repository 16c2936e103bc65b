// The file tools' disk access: reads that refuse anything but a regular file before a byte is
// read (a FIFO or /dev/zero must not hang the agent or fill its memory), metadata with the
// last-write time, and whole-file writes that go through a synced temporary file and a rename.
// Error texts are the OS's own, for the tools' "<tool>: " prefixes.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/file/read_tracker.h"

namespace tevra::tools {

struct FileIoError {
  enum class Kind : std::uint8_t { kOs, kNotRegular };
  Kind kind = Kind::kOs;
  int code = 0;          // errno for kOs
  std::string message;   // the OS's text ("No such file or directory (os error 2)"), or ""

  bool not_found() const { return kind == Kind::kOs && code == ENOENT; }
  // "<tool>: <message>", or "<tool>: not a regular file: <path>".
  std::string for_tool(std::string_view tool, const std::filesystem::path& path) const;
};

struct FileMeta {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
};

// stat(2) of `path`, links followed.
std::expected<FileMeta, FileIoError> file_metadata(const std::filesystem::path& path);

// An open regular file read in chunks; the descriptor closes with the object.
class RegularFile {
 public:
  // Refuses a directory (the OS's EISDIR text) and any other non-regular file (kNotRegular)
  // without blocking on it.
  static std::expected<RegularFile, FileIoError> open(const std::filesystem::path& path);
  RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), meta_(other.meta_) { other.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  const FileMeta& meta() const { return meta_; }
  // Up to `n` bytes; 0 at the end of the file.
  std::expected<std::size_t, FileIoError> read(char* buf, std::size_t n);

 private:
  RegularFile(int fd, FileMeta meta) : fd_(fd), meta_(meta) {}
  int fd_ = -1;
  FileMeta meta_;
};

// The whole of a regular file. A directory fails with the OS's EISDIR text; any other
// non-regular file with kNotRegular, without blocking on it. `meta`, when given, receives the
// metadata of the opened file. With `max_bytes`, reading stops after that many bytes.
std::expected<std::string, FileIoError> read_regular_file(const std::filesystem::path& path,
                                                          FileMeta* meta = nullptr,
                                                          std::optional<std::uint64_t> max_bytes = {});

// Replaces `path` with `bytes` atomically (temporary file beside the final target, fsync,
// rename). A link at `path` is written through; an existing file keeps its mode, a new one gets
// 0666 less the process umask.
std::expected<void, FileIoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The process umask, read without changing it.
mode_t current_umask();

}  // namespace tevra::tools
