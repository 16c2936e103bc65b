#include "core/tools/search/file_scan.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/platform/os_error.h"
#include "core/platform/system.h"
#include "core/tools/file/read_format.h"
#include "core/tools/search/literal_prefilter.h"
#include "core/tools/search/search_support.h"

namespace tevra::tools {

namespace {

// A worker's read window; it grows only for a line longer than it.
constexpr std::size_t kWindow = 256 * 1024;

// Worker threads of a search beside the calling one: one per core, up to 12; more gain little,
// since the disk and the kernel's directory caches are shared.
std::size_t worker_count() { return std::clamp<std::size_t>(platform::usable_cpus(), 1, 12); }

FileIoError os_error(int code) {
  return FileIoError{FileIoError::Kind::kOs, code, platform::OsError{code, ""}.os_text()};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The folder of the files a thread opened last, kept open so that the next file of the same
// folder is opened by its name alone rather than by looking up every folder of its path again.
// Files of one folder come to a thread one after another.
class FolderCache {
 public:
  FolderCache() = default;
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;
  ~FolderCache() {
    if (fd_ >= 0) ::close(fd_);
  }

  int open(const std::string& path, int flags) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return ::open(path.c_str(), flags);
    const std::string_view folder(path.data(), slash);
    if (fd_ < 0 || folder != folder_) {
      if (fd_ >= 0) ::close(fd_);
      folder_.assign(folder);
      fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) return ::open(path.c_str(), flags);
    }
    return ::openat(fd_, path.c_str() + slash + 1, flags);
  }

 private:
  std::string folder_;
  int fd_ = -1;
};

namespace {

// Opens a regular file for reading; errors as the file tools give them.
std::expected<void, FileIoError> open_search_file(const std::string& path, FolderCache& folders, Fd& out) {
  // O_NONBLOCK: a FIFO put in the file's place must not block the open; it has no effect on the
  // reads of a regular file.
  out.fd = folders.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (out.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileIoError{FileIoError::Kind::kNotRegular, 0, {}});
  if (static_cast<std::uint64_t>(st.st_size) > kWindow) ::posix_fadvise(out.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return {};
}

enum class ReadEnd : std::uint8_t { kDone, kStopped, kBinary };

// Reads the file in windows through `buffer` and hands `piece` its text in pieces of whole lines,
// with the index of each piece's first line: every piece but the last ends just before a "\n"
// that belongs to neither piece; the last runs to the end of the file. With `check_binary`, a
// file whose first block holds a NUL byte is kBinary before any piece. A short read is the end of
// the file, as it is for a regular file that does not grow.
std::expected<ReadEnd, FileIoError> read_pieces(int fd, std::vector<char>& buffer, bool check_binary,
                                                const std::function<bool(std::string_view, std::size_t)>& piece) {
  if (buffer.size() < kWindow) buffer.resize(kWindow);
  std::size_t have = 0;
  std::size_t first_line = 0;
  bool checked = !check_binary;
  while (true) {
    if (have == buffer.size()) buffer.resize(buffer.size() * 2);
    const std::size_t want = buffer.size() - have;
    const ssize_t got = ::read(fd, buffer.data() + have, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    have += static_cast<std::size_t>(got);
    const bool eof = static_cast<std::size_t>(got) < want;
    if (!checked) {
      if (have < kBinaryProbeBytes && !eof) continue;
      if (looks_binary(std::string_view(buffer.data(), have))) return ReadEnd::kBinary;
      checked = true;
    }
    if (eof) return piece(std::string_view(buffer.data(), have), first_line) ? ReadEnd::kDone : ReadEnd::kStopped;
    const void* nl = ::memrchr(buffer.data(), '\n', have);
    if (nl == nullptr) continue;
    const auto cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
    const std::string_view text(buffer.data(), cut);
    if (!piece(text, first_line)) return ReadEnd::kStopped;
    first_line += search::count_newlines(text) + 1;
    std::memmove(buffer.data(), buffer.data() + cut + 1, have - cut - 1);
    have -= cut + 1;
  }
}

}  // namespace

FileScanner::PerThread::PerThread() : folders(std::make_unique<FolderCache>()) {}
FileScanner::PerThread::~PerThread() = default;
FileScanner::PerThread::PerThread(PerThread&&) noexcept = default;

FileScanner::FileScanner(const search::LineMatcher& matcher, std::string_view tool, const async::CancelToken& cancel,
                         ScanOptions options, std::optional<std::size_t> threads)
    : matcher_(matcher), tool_(tool), cancel_(cancel), options_(options), threads_(threads.value_or(worker_count())) {
  per_thread_.resize(threads_ + 1);
}

FileScanner::~FileScanner() = default;

void FileScanner::scan(ScannedFile& f, std::size_t thread, const std::atomic<bool>& abandoned) const {
  PerThread& mine = per_thread_[thread];
  // Every thread its own matcher: a shared one would have the threads meet in its caches.
  if (!mine.matcher) mine.matcher.emplace(matcher_.copy());
  struct Trim {
    std::vector<char>& buffer;
    // A very long line grew the window; do not keep that memory for the next files.
    ~Trim() {
      if (buffer.size() > 4 * kWindow) {
        buffer.resize(kWindow);
        buffer.shrink_to_fit();
      }
    }
  } trim{mine.buffer};
  try {
    scan_file(f, mine, abandoned);
  } catch (const std::exception& e) {
    f.status = ScannedFile::Status::kFailed;
    f.error = tool_ + ": " + e.what();
  } catch (...) {
    f.status = ScannedFile::Status::kFailed;
    f.error = tool_ + ": unknown failure";
  }
}

void FileScanner::scan_file(ScannedFile& f, PerThread& mine, const std::atomic<bool>& abandoned) const {
  const search::LineMatcher& matcher = *mine.matcher;
  std::vector<char>& buffer = mine.buffer;
  FolderCache& folders = *mine.folders;
  if (cancel_.is_cancelled()) {
    f.status = ScannedFile::Status::kCancelled;
    return;
  }
  Fd fd;
  if (auto opened = open_search_file(f.path, folders, fd); !opened) {
    f.status = ScannedFile::Status::kFailed;
    f.error = opened.error().for_tool(tool_, std::filesystem::path(f.path));
    return;
  }
  const bool keep_lines = options_.keep == ScanKeep::kHitLines;
  const bool count_lines = options_.keep == ScanKeep::kContext;
  const std::function<bool()> cancelled = [&] {
    return abandoned.load(std::memory_order_relaxed) || cancel_.is_cancelled();
  };
  bool was_cancelled = false;
  auto end = read_pieces(fd.fd, buffer, true, [&](std::string_view text, std::size_t first_line) {
    const auto e = matcher.scan(text, cancelled, [&](std::size_t i, std::string_view line) {
      ScannedFile::Line hit{first_line + i, 0, 0};
      if (keep_lines) {
        hit.offset = f.content.size();
        hit.length = line.size();
        f.content.append(line);
      }
      f.hits.push_back(hit);
      return !options_.first_hit_only;
    });
    if (e == search::LineMatcher::End::kCancelled) {
      was_cancelled = true;
      return false;
    }
    if (count_lines) f.line_count = first_line + search::count_newlines(text) + 1;
    return e == search::LineMatcher::End::kDone;
  });
  if (!end) {
    f.status = ScannedFile::Status::kFailed;
    f.error = end.error().for_tool(tool_, std::filesystem::path(f.path));
    f.hits.clear();
    return;
  }
  if (*end == ReadEnd::kBinary) {
    f.status = ScannedFile::Status::kBinary;
    return;
  }
  if (was_cancelled) {
    f.status = ScannedFile::Status::kCancelled;
    f.hits.clear();
    return;
  }
  if (count_lines && !f.hits.empty()) keep_context(f, mine);
}

void FileScanner::keep_context(ScannedFile& f, PerThread& mine) const {
  std::vector<char>& buffer = mine.buffer;
  FolderCache& folders = *mine.folders;
  // The lines around the hits, read again rather than held while the whole file was searched.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const std::size_t last_line = f.line_count - 1;
  for (const auto& h : f.hits) {
    const std::size_t lo = h.line > options_.before ? h.line - options_.before : 0;
    const std::size_t hi = std::min(h.line + options_.after, last_line);
    if (!ranges.empty() && ranges.back().second + 1 >= lo) {
      ranges.back().second = std::max(ranges.back().second, hi);
    } else {
      ranges.emplace_back(lo, hi);
    }
  }
  Fd fd;
  if (auto opened = open_search_file(f.path, folders, fd); !opened) {
    f.status = ScannedFile::Status::kFailed;
    f.error = opened.error().for_tool(tool_, std::filesystem::path(f.path));
    return;
  }
  std::size_t r = 0;
  std::string storage;
  auto end = read_pieces(fd.fd, buffer, false, [&](std::string_view text, std::size_t first_line) {
    std::size_t pos = 0;
    for (std::size_t line = first_line; r < ranges.size(); ++line) {
      const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
      const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      if (line >= ranges[r].first) {
        std::string_view l = text.substr(pos, stop - pos);
        while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        storage.clear();
        const std::string_view decoded = search::decode_lossy(l, storage);
        f.context.push_back(ScannedFile::Line{line, f.content.size(), decoded.size()});
        f.content.append(decoded);
        if (line == ranges[r].second) ++r;
      }
      if (!nl) break;
      pos = stop + 1;
    }
    return r < ranges.size();
  });
  if (!end) {
    f.status = ScannedFile::Status::kFailed;
    f.error = end.error().for_tool(tool_, std::filesystem::path(f.path));
  }
}

namespace {

struct ScannedPayload final : search::walk::WalkPayload {
  ScannedFile file;
};

}  // namespace

SearchWalkOutcome scan_search(
    const std::vector<std::filesystem::path>& targets, std::string_view tool, WalkBudget& budget,
    const async::CancelToken& cancel, FileScanner& scanner,
    const std::function<std::optional<std::string>(const std::string& path, const std::filesystem::path& target,
                                                   std::size_t thread)>& candidate,
    const std::function<SearchStep(ScannedFile&&, std::string& error)>& consume, WalkFilter& filter) {
  return search_walk_parallel(
      targets, tool, budget, cancel, scanner.threads(),
      [&](const std::string& path, const std::filesystem::path& target, std::size_t thread,
          const std::atomic<bool>& abandoned) -> std::unique_ptr<search::walk::WalkPayload> {
        if (filter.excludes(path, false)) return nullptr;
        auto display = candidate(path, target, thread);
        if (!display) return nullptr;
        auto p = std::make_unique<ScannedPayload>();
        p->file.path = path;
        p->file.display = std::move(*display);
        scanner.scan(p->file, thread, abandoned);
        // Files without hits need nothing more than their place in the walk.
        const auto status = p->file.status;
        if (status == ScannedFile::Status::kBinary || (status == ScannedFile::Status::kOk && p->file.hits.empty())) {
          return nullptr;
        }
        return p;
      },
      [&](const search::walk::WalkEntry&, search::walk::WalkPayload* payload, std::string& error) {
        if (payload == nullptr) return SearchStep::kContinue;
        ScannedFile& f = static_cast<ScannedPayload*>(payload)->file;
        // The walk sees the cancellation and ends as cancelled.
        if (f.status == ScannedFile::Status::kCancelled) return SearchStep::kStop;
        return consume(std::move(f), error);
      },
      filter);
}

}  // namespace tevra::tools
