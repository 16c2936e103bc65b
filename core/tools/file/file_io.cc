/*
 * Opens, reads and replaces whole files with POSIX calls and turns their failures into FileIoError
 * values. Reading has two ways in, by path and by entry of a folder handle; both check the type on
 * the opened descriptor and meet in read_whole, which takes the open's result as it is and passes
 * a failure straight on. WriteTarget settles its route once, in open: with a root it keeps a
 * folder handle and a name, without one just the path. Its read and write then follow that choice
 * by testing folder_.
 */
#include "core/tools/file/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>

#include "core/platform/atomic_write.h"
#include "core/platform/os_error.h"

namespace tevra::tools {

namespace {

// The context is left empty so that the message holds the system's text alone; for_tool puts the
// tool's name in front of it.
FileIoError os_error(int code) {
  return FileIoError{FileIoError::Kind::kOs, code, platform::OsError{code, ""}.os_text()};
}

// A failure of the handle-based calls: the OS text alone, as for the path-based ones, except for a
// refused link, whose text says which link it was.
FileIoError from_os(const platform::OsError& e) {
  if (e.code == ELOOP) return FileIoError{FileIoError::Kind::kOs, e.code, e.to_string()};
  return os_error(e.code);
}

FileTime file_time_of(const struct stat& st) {
  // Whole nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The cast comes before the
  // multiplication, so the product is computed in FileTime's width.
  return static_cast<FileTime>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

FileMeta meta_of(const struct stat& st) {
  FileMeta m;
  m.regular = S_ISREG(st.st_mode);
  m.directory = S_ISDIR(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.modified = file_time_of(st);
  return m;
}

}  // namespace

std::string FileIoError::for_tool(std::string_view tool, const std::filesystem::path& path) const {
  if (kind == Kind::kNotRegular) return std::string(tool) + ": not a regular file: " + path.string();
  return std::string(tool) + ": " + message;
}

std::expected<FileMeta, FileIoError> file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return meta_of(st);
}

std::expected<RegularFile, FileIoError> RegularFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which may set errno itself and hide why fstat failed.
    int code = errno;
    ::close(fd);
    return std::unexpected(os_error(code));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(os_error(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileIoError{FileIoError::Kind::kNotRegular, 0, {}});
  }
  // Back to blocking reads: a regular file never needs O_NONBLOCK.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return RegularFile(fd, meta_of(st));
}

std::expected<RegularFile, FileIoError> RegularFile::open_at(int dir, const std::string& name,
                                                             const std::filesystem::path& shown) {
  auto opened = platform::open_read_at(dir, name, shown);
  if (!opened) return std::unexpected(from_os(opened.error()));
  // The type is judged from the stat that came with the descriptor, not from a second look at the
  // name. Once both refusals are past, release() hands the descriptor to RegularFile, whose
  // destructor closes it.
  auto& [fd, st] = *opened;
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileIoError{FileIoError::Kind::kNotRegular, 0, {}});
  return RegularFile(fd.release(), meta_of(st));
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, FileIoError> RegularFile::read(char* buf, std::size_t n) {
  while (true) {
    // May return fewer bytes than asked for, so callers loop until 0. A read interrupted by a
    // signal before any data arrived is started again instead of being reported.
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

namespace {

std::expected<std::string, FileIoError> read_whole(std::expected<RegularFile, FileIoError> file, FileMeta* meta,
                                                   std::optional<std::uint64_t> max_bytes) {
  if (!file) return std::unexpected(std::move(file.error()));
  if (meta) *meta = file->meta();
  std::string out;
  const std::uint64_t cap = max_bytes.value_or(UINT64_MAX);
  // The size is a hint for the allocation and does not end the loop: a file that grows or shrinks
  // meanwhile is read to its actual end, or to the cap.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file->meta().size, cap)));
  char buf[65536];
  while (out.size() < cap) {
    // Trims the last chunk so that out cannot pass the cap: with a cap of 70000 and full reads,
    // 65536 bytes are asked for first and then 4464.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    auto n = file->read(buf, want);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

std::expected<std::string, FileIoError> read_regular_file(const std::filesystem::path& path, FileMeta* meta,
                                                          std::optional<std::uint64_t> max_bytes) {
  return read_whole(RegularFile::open(path), meta, max_bytes);
}

mode_t current_umask() {
  // /proc/self/status carries it since Linux 4.7; umask(2) itself can only be read by setting it,
  // which would race with other threads creating files.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        // The field is octal: "Umask:\t0022" leaves "\t0022", stoul skips the tab, and base 8
        // gives 18, which is 022. A text it cannot parse throws and ends at the fallback below.
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

namespace {

FileIoError write_error(const platform::OsError& e) {
  // This case has no errno and is told apart by its wording, so the phrase must stay the same as
  // the one atomic_write puts in the context.
  if (e.code == 0 && e.context.find("not a regular file") != std::string::npos) {
    return FileIoError{FileIoError::Kind::kNotRegular, 0, {}};
  }
  return FileIoError{FileIoError::Kind::kOs, e.code, e.to_string()};
}

}  // namespace

std::expected<void, FileIoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  platform::AtomicWriteOptions options;
  // With a umask of 022 this gives 0644.
  options.new_file_mode = 0666 & ~current_umask();
  auto written = platform::atomic_write(path, bytes, options);
  if (!written) return std::unexpected(write_error(written.error()));
  return {};
}

std::expected<WriteTarget, FileIoError> WriteTarget::open(const std::filesystem::path& root,
                                                          const std::filesystem::path& path, bool create_folders) {
  // No confinement: folders are made by name, and the unset handle sends read and write down the
  // path route.
  if (root.empty()) {
    if (create_folders && path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return std::unexpected(os_error(ec.value()));
    }
    return WriteTarget(path, platform::UniqueFd(), {});
  }
  const std::string name = path.filename().string();
  // These endings name a folder or nothing, so there is no entry to write inside a parent; EISDIR
  // is the answer, as for a real folder.
  if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return std::unexpected(os_error(EISDIR));
  if (create_folders) {
    // A configured root that does not exist yet is made as before, by its name; everything below
    // it is made through handles.
    std::error_code ec;
    if (!std::filesystem::exists(root, ec) && !ec) std::filesystem::create_directories(root, ec);
  }
  platform::OpenBelowOptions options;
  options.create_missing = create_folders;
  auto folder = platform::open_folder_below(root, path.parent_path(), options);
  if (!folder) {
    // The target is the root itself (or above it): a folder, never a file to write.
    if (folder.error().code == EINVAL) return std::unexpected(os_error(EISDIR));
    return std::unexpected(from_os(folder.error()));
  }
  return WriteTarget(path, std::move(*folder), name);
}

std::expected<std::string, FileIoError> WriteTarget::read(FileMeta* meta) const {
  if (!folder_) return read_regular_file(path_, meta);
  return read_whole(RegularFile::open_at(folder_.get(), name_, path_), meta, std::nullopt);
}

std::expected<FileMeta, FileIoError> WriteTarget::write(std::string_view bytes) const {
  if (!folder_) {
    if (auto written = write_file_atomic(path_, bytes); !written) return std::unexpected(written.error());
    // The path route needs a second stat for the metadata, while the handle route below gets it
    // from the write itself.
    return file_metadata(path_);
  }
  platform::AtomicWriteOptions options;
  options.new_file_mode = 0666 & ~current_umask();
  auto written = platform::atomic_write_at(folder_.get(), name_, bytes, options, path_.parent_path());
  if (!written) return std::unexpected(write_error(written.error()));
  return meta_of(*written);
}

}  // namespace tevra::tools
