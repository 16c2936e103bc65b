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

#include "core/platform/folder_handle.h"
#include "core/tools/file/read_tracker.h"

namespace tevra::tools {

struct FileIoError {
  enum class Kind : std::uint8_t { kOs, kNotRegular };
  Kind kind = Kind::kOs;
  int code = 0;         // errno for kOs
  std::string message;  // the OS's text ("No such file or directory (os error 2)"), or ""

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
  // The same for the entry `name` of the folder handle `dir`; a link at `name` is refused.
  static std::expected<RegularFile, FileIoError> open_at(int dir, const std::string& name,
                                                         const std::filesystem::path& shown);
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
std::expected<std::string, FileIoError> read_regular_file(const std::filesystem::path& path, FileMeta* meta = nullptr,
                                                          std::optional<std::uint64_t> max_bytes = {});

// Replaces `path` with `bytes` atomically (temporary file beside the final target, fsync,
// rename). A link at `path` is written through; an existing file keeps its mode, a new one gets
// 0666 less the process umask.
std::expected<void, FileIoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Where a write tool reads the old content and writes the new: in workspace-write mode the handle
// of the target's folder, opened below the allowed root the guard placed it under without
// following any link, and the file's name in it; without a root (full-access mode) the plain
// path, links followed. Every step after the open goes through the handle, so a folder swapped for
// a link after the guard's check cannot move the read, the write or the metadata elsewhere: the
// write lands in the folder that was checked, or fails.
class WriteTarget {
 public:
  // `root`: the allowed root that holds `path`, or empty for no confinement. `create_folders`
  // makes missing folders on the way (mkdirat below the root's handle).
  static std::expected<WriteTarget, FileIoError> open(const std::filesystem::path& root,
                                                      const std::filesystem::path& path, bool create_folders);

  const std::filesystem::path& path() const { return path_; }
  // The file's whole content, as read_regular_file (an absent file fails with not_found()).
  std::expected<std::string, FileIoError> read(FileMeta* meta = nullptr) const;
  // Replaces the file as write_file_atomic does and returns the new file's metadata.
  std::expected<FileMeta, FileIoError> write(std::string_view bytes) const;

 private:
  WriteTarget(std::filesystem::path path, platform::UniqueFd folder, std::string name)
      : path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)) {}
  std::filesystem::path path_;
  platform::UniqueFd folder_;  // unset without a root
  std::string name_;
};

// The process umask, read without changing it.
mode_t current_umask();

}  // namespace tevra::tools
