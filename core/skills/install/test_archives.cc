/*
 * Writes archives to disk from lists of entries, along two routes. The tar.gz and deflated zip
 * writers pick a libarchive format and hand the rest to write_with, which sends header and data
 * entry by entry. The stored zip is built in memory instead: local records and central directory
 * grow side by side in one pass, are joined one behind the other, and go to the file in a single
 * write.
 */
#include "core/skills/install/test_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <memory>

namespace tevra::skills::install::testing {
namespace {

// archive_write_free also closes an archive that is still open, so the early returns in write_with
// need no cleanup of their own.
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The format and any filter must be set on `a` before this call, because opening starts the output
// with them. The first failed header or data write ends the run.
bool write_with(archive* a, const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
  const std::string filler(64 * 1024, 'x');
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), 0644);
    std::uint64_t size = 0;
    switch (e.type) {
      case TarEntry::Type::kFile:
        // The size must be known before the header goes out, so it counts content and filler
        // together; the other types keep 0.
        size = e.content.size() + e.filler_bytes;
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        break;
      case TarEntry::Type::kDir: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case TarEntry::Type::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link_target.c_str());
        break;
      case TarEntry::Type::kHardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link_target.c_str());
        break;
      case TarEntry::Type::kFifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return false;
    if (e.type != TarEntry::Type::kFile) continue;
    if (!e.content.empty() && archive_write_data(a, e.content.data(), e.content.size()) < 0) return false;
    for (std::uint64_t left = e.filler_bytes; left > 0;) {
      // Filler leaves in blocks of at most 64 KiB, so a huge entry needs little memory: 150,000
      // bytes become 65,536 + 65,536 + 18,928.
      const std::size_t n = left < filler.size() ? static_cast<std::size_t>(left) : filler.size();
      if (archive_write_data(a, filler.data(), n) < 0) return false;
      left -= n;
    }
  }
  // Closing writes the end of the archive, so its result counts towards success too.
  return archive_write_close(a) == ARCHIVE_OK;
}

// The CRC-32 that zip records carry, one table lookup per byte. Empty data gives 0, since the
// start value and the final XOR cancel out.
std::uint32_t crc32(const std::string& data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Low byte first, as zip requires; bits above the sixteenth are dropped. Through put32, 0x04034b50
// comes out as the bytes 50 4b 03 04.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

bool write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  return write_with(a.get(), path, entries);
}

bool write_deflated_zip(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  archive_write_set_format_zip(a.get());
  archive_write_set_format_option(a.get(), "zip", "compression", "deflate");
  return write_with(a.get(), path, entries);
}

bool write_stored_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    // Taken before the local header is appended, because the central record must point at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.content);
    const auto size = static_cast<std::uint32_t>(e.content.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // Both sizes are equal because the content is copied unchanged, whatever `method` says.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.content;

    put32(central, 0x02014b50);
    // The 3 in the high byte marks a Unix entry, which tells readers to look for a mode in the
    // external attributes.
    put16(central, e.unix_mode ? (3u << 8) | 20 : 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode sits in the upper half: a symlink's 0120777 becomes 0xA1FF0000.
    put32(central, e.unix_mode << 16);
    put32(central, offset);
    central += e.name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

}  // namespace tevra::skills::install::testing
