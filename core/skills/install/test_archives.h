// Archives made at test time for the extraction and installation tests and the benchmark:
// tar.gz and deflated zip through libarchive's writer, and stored zips written byte by byte so a
// test can set the flags, method and mode bits that a real writer would not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tevra::skills::install::testing {

struct TarEntry {
  enum class Type { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name;
  std::string content;
  Type type = Type::kFile;
  std::string link_target;         // kSymlink, kHardlink
  std::uint64_t filler_bytes = 0;  // kFile: this many 'x' bytes after `content`
};

// A gzip-compressed pax tar of `entries` in order; false when it could not be written.
bool write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

// A zip of regular files and folders (a name ending in "/") deflated by libarchive.
bool write_deflated_zip(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

struct ZipEntry {
  std::string name;  // stored bytes as given
  std::string content;
  std::uint16_t flags = 0;      // bit 0: encrypted, bit 11: UTF-8 name
  std::uint16_t method = 0;     // 0 stored; other values are written but the data stays as given
  std::uint32_t unix_mode = 0;  // when set, the entry is marked as made on Unix with this mode
};

// A zip written by hand: local headers, central directory, end record.
bool write_stored_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace tevra::skills::install::testing
