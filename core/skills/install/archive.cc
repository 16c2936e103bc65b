/*
 * Unpacks a .zip or gzip-compressed tar into a folder by streaming entries from libarchive, which
 * is loaded at run time through a table of function pointers. extract_skill_archive picks the kind
 * from the file name, opens target and archive as descriptors, sets up the reader and hands it to
 * one Extractor, which loops over the headers, checks each name and writes the content piece by
 * piece. Names are split by entry_components, which sanitize_archive_entry_path shares, so both
 * follow one rule. Folders and files are opened relative to the target's descriptor, and the first
 * error ends the run.
 */
#include "core/skills/install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/shared_library.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/platform/os_error.h"

namespace tevra::skills::install {
namespace fs = std::filesystem;
namespace {

// libarchive, opened by the first extraction: only installs unpack archives, and the library
// brings a long chain of its own (XML, ICU, compressors) that every other start would map.
constexpr const char* kArchiveLibrary = "libarchive.so.13";

// The libarchive functions used here, as pointers filled in at run time. decltype takes each
// signature from the library's headers without linking against it. A function added here also
// needs its bind line in open_archive_library, or its pointer stays null.
struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_support_format_gnutar) support_format_gnutar = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) support_format_zip_seekable = nullptr;
  decltype(&::archive_read_set_format_option) set_format_option = nullptr;
  decltype(&::archive_read_open_fd) open_fd = nullptr;
  decltype(&::archive_filter_code) filter_code = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_errno) error_number = nullptr;
  decltype(&::archive_format_name) format_name = nullptr;
  decltype(&::archive_entry_is_encrypted) entry_is_encrypted = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_sparse_count) entry_sparse_count = nullptr;
};

// The text in `what` is built first and handed to the loader along with the library name, so that
// a failure can say which library was meant.
std::expected<ArchiveLibrary, std::string> open_archive_library() {
  std::string what = "cannot use the archive library ";
  what.append(kArchiveLibrary).append(": ");
  // Kept open until exit.
  return base::open_shared_library<ArchiveLibrary>(
      kArchiveLibrary, what, [](base::SymbolBinder& bind, ArchiveLibrary& lib) {
        // The compiler cannot check that a string names the same function as the field beside it,
        // so each pair has to be kept in step by hand.
        bind(lib.read_new, "archive_read_new");
        bind(lib.read_free, "archive_read_free");
        bind(lib.read_next_header, "archive_read_next_header");
        bind(lib.read_data, "archive_read_data");
        bind(lib.support_filter_gzip, "archive_read_support_filter_gzip");
        bind(lib.support_format_tar, "archive_read_support_format_tar");
        bind(lib.support_format_gnutar, "archive_read_support_format_gnutar");
        bind(lib.support_format_zip_seekable, "archive_read_support_format_zip_seekable");
        bind(lib.set_format_option, "archive_read_set_format_option");
        bind(lib.open_fd, "archive_read_open_fd");
        bind(lib.filter_code, "archive_filter_code");
        bind(lib.error_string, "archive_error_string");
        bind(lib.error_number, "archive_errno");
        bind(lib.format_name, "archive_format_name");
        bind(lib.entry_is_encrypted, "archive_entry_is_encrypted");
        bind(lib.entry_pathname, "archive_entry_pathname");
        bind(lib.entry_filetype, "archive_entry_filetype");
        bind(lib.entry_hardlink, "archive_entry_hardlink");
        bind(lib.entry_sparse_count, "archive_entry_sparse_count");
      });
}

// The library, opened once per process; the error names it and says why it cannot be used.
const std::expected<ArchiveLibrary, std::string>& archive_library() {
  // A function-local static is initialised once even when threads race to it. The object is
  // deliberately not deleted, so the table stays usable during exit. A failed load is kept as
  // well: later calls get the same error and do not try again.
  static const auto* const lib = new std::expected<ArchiveLibrary, std::string>(open_archive_library());
  return *lib;
}

enum class ArchiveKind { kTarGz, kZip };

// Works on a lowercased copy, so "Skill.TGZ" gives kTarGz. A bare ".tar" or ".gz" matches nothing
// and yields nullopt.
std::optional<ArchiveKind> kind_for_name(std::string_view file_name) {
  const std::string lower = base::ascii_lowercase(file_name);
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return ArchiveKind::kTarGz;
  if (lower.ends_with(".zip")) return ArchiveKind::kZip;
  return std::nullopt;
}

InstallError os_failure(int code) { return InstallError::extract_failed(platform::OsError{code, {}}.os_text()); }

// The entry's components under the target, or the refusal.
std::expected<std::vector<std::string>, InstallError> entry_components(std::string_view name) {
  auto escapes = [&] { return std::unexpected(InstallError::path_escapes(std::string(name))); };
  // A leading separator of either style makes the name absolute. It has to be tested here, because
  // the loop below drops empty parts and would turn "/etc/passwd" into a relative path.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return escapes();
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
  // The `<=` lets a last, empty part through after a trailing separator. "a//b/" gives "a", "",
  // "b", "" and so {a, b}; start then becomes 6, past the size of 5, and the loop ends. An empty
  // name yields an empty list, not an error.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    // A drive prefix can only lead the name ("C:evil.txt", "C:\evil.txt").
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      return escapes();
    }
    first = false;
    if (part.empty() || part == ".") continue;
    // Refused even where it would stay inside, as in "sub/..", so the returned components need no
    // further resolving.
    if (part == "..") return escapes();
    out.emplace_back(part);
  }
  return out;
}

// Sole owner of a file descriptor: it closes on destruction or reassignment, and -1 means it holds
// none. Moving leaves the source at -1, so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Hands the descriptor over without closing it, for a caller that wants to see the result of
  // close itself.
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens (creating when missing) the folder `parts[0..count)` under `root`, one component at a
// time and never through a link.
std::expected<Fd, InstallError> open_folder_chain(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate because the loop closes each folder as it moves on, and the caller's root
  // must stay open for the next entry.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(os_failure(errno));
  for (std::size_t i = 0; i < count; ++i) {
    // EEXIST is no failure, since entries commonly share folders. Whether the existing thing
    // really is a folder is settled by the open below.
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(os_failure(errno));
    }
    // O_NOFOLLOW with O_DIRECTORY makes the open fail on a symbolic link or a plain file. Going
    // from descriptor to descriptor means the components already passed are not looked up by path
    // again.
    Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(os_failure(errno));
    // The assignment closes the folder just left, so only one step of the chain stays open.
    current = std::move(next);
  }
  return current;
}

// Runs the extraction with UTF-8 as the character set of names, whatever the process locale.
class Utf8NamesLocale {
 public:
  // uselocale changes the calling thread only, so other threads keep their locale. If "C.UTF-8"
  // cannot be made, loc_ stays null and both constructor and destructor leave the locale alone.
  Utf8NamesLocale() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr))) {
    if (loc_ != locale_t(nullptr)) old_ = ::uselocale(loc_);
  }
  ~Utf8NamesLocale() {
    if (loc_ != locale_t(nullptr)) {
      ::uselocale(old_);
      ::freelocale(loc_);
    }
  }
  // A copy would restore the old locale and free loc_ a second time.
  Utf8NamesLocale(const Utf8NamesLocale&) = delete;
  Utf8NamesLocale& operator=(const Utf8NamesLocale&) = delete;

 private:
  locale_t loc_;
  locale_t old_ = locale_t(nullptr);
};

// Carries the function table because archive_read_free is reached only through a pointer; the
// table must outlive the handle.
struct ArchiveDeleter {
  const ArchiveLibrary* lib;
  void operator()(archive* a) const { lib->read_free(a); }
};

// The zip reader turns backslashes in stored names into "/". To report a refused name as
// stored, the central directory's names are read here too: the ASCII and UTF-8-flagged ones,
// which are the stored bytes themselves. Anything unusual (zip64, a damaged directory) leaves the
// list empty and the reader's form of the name is shown.
std::vector<std::string> zip_stored_names(int fd) {
  std::vector<std::string> names;
  struct stat st {};
  // The zip end record takes 22 bytes without its comment, so a shorter file cannot hold one.
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return names;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The end record may be followed by a comment of up to 65535 bytes, so the last 65557 bytes are
  // enough to find it.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 65535 + 22);
  std::string tail(tail_size, '\0');
  // pread leaves the file position alone, which matters because the archive reader is already open
  // on the same descriptor.
  if (::pread(fd, tail.data(), tail_size, static_cast<off_t>(size - tail_size)) != static_cast<ssize_t>(tail_size)) {
    return names;
  }
  // Reads a little-endian value: the bytes 0x34 0x12 give 0x1234. The cast to unsigned char keeps
  // bytes from 0x80 up from being sign-extended. There is no bounds check, so callers must make
  // sure the bytes exist.
  auto u16 = [](const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  auto u32 = [&](const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  std::size_t end = std::string::npos;
  // Searches backwards from the last place where a whole end record fits. The test runs before the
  // decrement, so offset 0 is tried too: a 22-byte tail starts at 1 and checks just offset 0.
  for (std::size_t at = tail_size - 22 + 1; at-- > 0;) {
    if (u32(tail, at) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return names;
  const std::uint32_t count = u16(tail, end + 10);
  const std::uint32_t dir_size = u32(tail, end + 12);
  const std::uint32_t dir_offset = u32(tail, end + 16);
  // An offset of all ones is the zip64 marker. The sum is widened to 64 bits so that it cannot
  // wrap, and the 64 MiB cap bounds the allocation below, whose size comes from the file.
  if (dir_offset == 0xFFFFFFFFu || static_cast<std::uint64_t>(dir_offset) + dir_size > size || dir_size > (64u << 20)) {
    return names;
  }
  std::string dir(dir_size, '\0');
  if (::pread(fd, dir.data(), dir_size, dir_offset) != static_cast<ssize_t>(dir_size)) return names;
  std::size_t at = 0;
  // 46 bytes is the fixed part of a directory record. The loop ends at the declared count, at too
  // little remaining data or at a wrong signature, whichever comes first, and keeps the names read
  // so far.
  for (std::uint32_t i = 0; i < count && at + 46 <= dir.size() && u32(dir, at) == 0x02014b50; ++i) {
    const std::uint32_t flags = u16(dir, at + 8);
    const std::size_t name_len = u16(dir, at + 28);
    // The name is followed by an extra field and a comment, both of variable length. With a 6-byte
    // name and neither of those, the next record starts 46 + 6 = 52 bytes on.
    const std::size_t skip = name_len + u16(dir, at + 30) + u16(dir, at + 32);
    if (at + 46 + skip > dir.size()) break;
    std::string name = dir.substr(at + 46, name_len);
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Bit 11 flags a UTF-8 name. Others are left out because the reader converts them, so their
    // stored bytes would not match its form.
    if (ascii || (flags & (1u << 11)) != 0) names.push_back(std::move(name));
    at += 46 + skip;
  }
  return names;
}

// One pass over an opened archive, with the byte and entry totals that the limits apply to. It
// borrows the function table, the reader and the target descriptor, which must all outlive it;
// make a new one per archive.
class Extractor {
 public:
  Extractor(const ArchiveLibrary& lib, archive* a, ArchiveKind kind, int target, std::vector<std::string> stored_names)
      : lib_(lib), a_(a), kind_(kind), target_(target), stored_names_(std::move(stored_names)) {}

  // Loops until the reader reports the end. The entry pointer belongs to the reader and is used
  // only until the next header is read.
  std::expected<void, InstallError> run() {
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = lib_.read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) return {};
      // A warning still delivers a usable entry, so only results below ARCHIVE_WARN stop the run.
      if (r < ARCHIVE_WARN) return std::unexpected(reader_error());
      // Counted before the entry is looked at, so skipped links count too, and entry 10001 fails
      // before anything is made for it.
      if (++entries_ > kArchiveEntryLimit) {
        return std::unexpected(InstallError::too_many_entries(entries_, kArchiveEntryLimit));
      }
      if (auto done = one_entry(entry); !done) return done;
    }
  }

 private:
  // The reader's message in the forms users see for zip archives.
  InstallError reader_error() const {
    const char* text = lib_.error_string(a_);
    std::string message = text ? text : "unknown archive error";
    // Tar messages pass unchanged; the prefixes below are for zip alone.
    if (kind_ == ArchiveKind::kTarGz) return InstallError::extract_failed(std::move(message));
    const int code = lib_.error_number(a_);
    // The reader's own codes (miscellaneous, file format, misuse) are not system errors.
    const bool format = code <= 0 || code == EILSEQ || code == EINVAL;
    return InstallError::extract_failed((format ? "invalid Zip archive: " : "i/o error: ") + message);
  }

  // Handles the current entry: zip restrictions first, then the name, then the type. With the name
  // checked before the type, a link with an escaping name fails the call and is not merely
  // skipped.
  std::expected<void, InstallError> one_entry(archive_entry* entry) {
    if (kind_ == ArchiveKind::kZip) {
      if (lib_.entry_is_encrypted(entry)) {
        return std::unexpected(
            InstallError::extract_failed("unsupported Zip archive: Password required to decrypt file"));
      }
      // For zip the reader puts the current entry's compression method into the format name, in
      // parentheses. That text is matched here, so only stored and deflated entries go on; a null
      // counts as unsupported.
      const char* format = lib_.format_name(a_);
      const std::string_view method = format ? format : "";
      if (method.find("(uncompressed)") == std::string_view::npos &&
          method.find("(deflation)") == std::string_view::npos) {
        return std::unexpected(
            InstallError::extract_failed("unsupported Zip archive: Compression method not supported"));
      }
    }
    const char* raw = lib_.entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (!base::utf8_is_valid(name)) {
      return std::unexpected(InstallError::extract_failed("entry name is not valid UTF-8"));
    }
    auto parts = entry_components(name);
    // Builds the error anew because the reader may have changed backslashes to "/", and the
    // message should show the stored form.
    if (!parts) return std::unexpected(InstallError::path_escapes(stored_name(name)));

    const mode_t type = lib_.entry_filetype(entry);
    bool folder = false;
    if (kind_ == ArchiveKind::kZip) {
      // In a zip the trailing separator marks a folder, whatever mode is recorded. A link is
      // passed over with success, so its stored target text is not written out.
      folder = name.ends_with('/') || name.ends_with('\\');
      if (!folder && type == AE_IFLNK) return {};
    } else {
      folder = type == AE_IFDIR;
      // A hard link comes as a regular entry naming its target; sparse entries carry holes.
      const bool plain_file = type == AE_IFREG && lib_.entry_hardlink(entry) == nullptr &&
                              lib_.entry_sparse_count(entry) == 0;
      // Skipping counts as success; the reader passes over the unread data when the next header is
      // requested.
      if (!folder && !plain_file) return {};
    }
    if (folder) {
      // A folder entry such as "./" has no components, so this merely duplicates the target's
      // descriptor and succeeds.
      auto dir = open_folder_chain(target_, *parts, parts->size());
      if (!dir) return std::unexpected(dir.error());
      return {};
    }
    return write_file(*parts);
  }

  // Creates missing parent folders, then streams the entry's content into the file. The open
  // truncates, so when two entries share a name the later one replaces the earlier.
  std::expected<void, InstallError> write_file(const std::vector<std::string>& parts) {
    // No components means that the name stands for the target itself, which cannot be a file;
    // parts.back() below also relies on this check.
    if (parts.empty()) return std::unexpected(os_failure(EISDIR));
    auto parent = open_folder_chain(target_, parts, parts.size() - 1);
    if (!parent) return std::unexpected(parent.error());
    // O_NONBLOCK so that a FIFO already sitting there fails instead of waiting for a reader.
    Fd file(::openat(parent->get(), parts.back().c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (file.get() < 0) return std::unexpected(os_failure(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_failure(errno));
    // Checks the opened descriptor, not the path, so the answer is about the very object that will
    // be written.
    if (!S_ISREG(st.st_mode)) return std::unexpected(InstallError::extract_failed("not a regular file"));

    std::uint64_t entry_bytes = 0;
    for (;;) {
      const la_ssize_t n = lib_.read_data(a_, buffer_.data(), buffer_.size());
      if (n < 0) return std::unexpected(reader_error());
      if (n == 0) break;
      const auto count = static_cast<std::uint64_t>(n);
      entry_bytes += count;
      // Checked before the write, so the piece that crosses is dropped. With full 8192-byte
      // pieces, 1280 of them reach exactly 10485760 and pass; one more byte makes 10485761 and
      // fails.
      if (entry_bytes > kEntryByteLimit) {
        return std::unexpected(InstallError::size_exceeded(entry_bytes, kEntryByteLimit));
      }
      // total_ runs on across entries, so many files that each fit can still exceed the archive
      // limit.
      total_ += count;
      if (total_ > kArchiveByteLimit) return std::unexpected(InstallError::size_exceeded(total_, kArchiveByteLimit));
      const char* p = buffer_.data();
      std::size_t left = static_cast<std::size_t>(n);
      // write may take fewer bytes than offered, so the rest is offered again; an interrupted call
      // is simply repeated.
      while (left > 0) {
        const ssize_t w = ::write(file.get(), p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(os_failure(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    // close can report a write error that surfaced late. Releasing first keeps the destructor from
    // closing the same number again.
    if (::close(file.release()) != 0) return std::unexpected(os_failure(errno));
    return {};
  }

  // The name as the archive stores it, for a zip name the reader rewrote.
  std::string stored_name(const std::string& name) const {
    // Applies the reader's rewrite to each stored name and returns the first that matches: a
    // stored "a\..\b" is found for "a/../b". For tar the list is empty and the name comes back as
    // it is.
    for (const auto& stored : stored_names_) {
      std::string rewritten = stored;
      std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
      if (rewritten == name) return stored;
    }
    return name;
  }

  const ArchiveLibrary& lib_;
  archive* a_;
  ArchiveKind kind_;
  int target_;
  std::vector<std::string> stored_names_;
  std::uint64_t total_ = 0;
  std::uint64_t entries_ = 0;
  // One buffer reused for all entries; its size is also the most by which a reported count can
  // pass a limit.
  std::array<char, kReadPiece> buffer_{};
};

}  // namespace

// Only computes a path and touches no disk. A name without components, such as "./.", gives the
// target itself.
std::expected<fs::path, InstallError> sanitize_archive_entry_path(const fs::path& target, std::string_view name) {
  auto parts = entry_components(name);
  if (!parts) return std::unexpected(parts.error());
  fs::path out = target;
  for (const auto& p : *parts) out /= p;
  return out;
}

std::expected<void, InstallError> extract_skill_archive(const fs::path& archive_path, const fs::path& target) {
  const std::string file_name = archive_path.filename().string();
  if (file_name.empty() || !base::utf8_is_valid(file_name)) {
    return std::unexpected(InstallError::extract_failed("unsupported archive extension"));
  }
  const auto kind = kind_for_name(file_name);
  // Decided before the target is created, so an unsupported name leaves no folder behind.
  if (!kind) return std::unexpected(InstallError::extract_failed("unsupported archive extension"));

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(os_failure(ec.value()));
  Fd target_fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (target_fd.get() < 0) return std::unexpected(os_failure(errno));

  // Non-blocking open: a FIFO named like an archive must not hang the call.
  Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(os_failure(errno));
  struct stat st {};
  // Asks about the opened file, so a folder or FIFO with an archive's name is refused before the
  // reader sees it.
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(InstallError::extract_failed("not a regular file"));
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

  const auto& opened = archive_library();
  if (!opened) return std::unexpected(InstallError::extract_failed(opened.error()));
  const ArchiveLibrary& lib = *opened;
  // Must be in place before the reader converts any name. Being declared ahead of the reader, it
  // is also destroyed after it.
  const Utf8NamesLocale names_in_utf8;
  // Declared after `in`, so the reader is freed before its descriptor is closed.
  std::unique_ptr<archive, ArchiveDeleter> a(lib.read_new(), ArchiveDeleter{&lib});
  if (!a) return std::unexpected(InstallError::extract_failed("cannot start the archive reader"));
  // Only the format chosen by the name is enabled, so content of the other kind is reported as an
  // error and not unpacked.
  if (*kind == ArchiveKind::kTarGz) {
    lib.support_filter_gzip(a.get());
    lib.support_format_tar(a.get());
    lib.support_format_gnutar(a.get());
  } else {
    // The seekable reader: the central directory, not the local headers, decides the entries.
    lib.support_format_zip_seekable(a.get());
    // Names without the UTF-8 flag are code page 437.
    lib.set_format_option(a.get(), "zip", "hdrcharset", "CP437");
  }
  if (lib.open_fd(a.get(), in.get(), kReadPiece) != ARCHIVE_OK) {
    const char* text = lib.error_string(a.get());
    std::string message = text ? text : "cannot read archive";
    if (*kind == ArchiveKind::kZip) message = "invalid Zip archive: " + message;
    return std::unexpected(InstallError::extract_failed(std::move(message)));
  }
  // The reader also accepts data without any compression, so a plain tar named .tgz gets past the
  // open and is refused here.
  if (*kind == ArchiveKind::kTarGz && lib.filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(InstallError::extract_failed("not a gzip stream"));
  }
  Extractor extractor(lib, a.get(), *kind, target_fd.get(),
                      *kind == ArchiveKind::kZip ? zip_stored_names(in.get()) : std::vector<std::string>{});
  return extractor.run();
}

}  // namespace tevra::skills::install
