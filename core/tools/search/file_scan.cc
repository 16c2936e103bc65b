#include "core/tools/search/file_scan.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/platform/os_error.h"
#include "core/tools/file/read_format.h"
#include "core/tools/search/literal_prefilter.h"
#include "core/tools/search/search_support.h"

namespace tevra::tools {

namespace {

// Files are read and scanned by a few threads; more gain little, since the disk and the kernel's
// directory caches are shared.
constexpr std::size_t kBatchFiles = 64;
// A worker's read window; it grows only for a line longer than it.
constexpr std::size_t kWindow = 256 * 1024;

std::size_t worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 1 : hw, 1, 12);
}

FileIoError os_error(int code) { return FileIoError{FileIoError::Kind::kOs, code, platform::OsError{code, ""}.os_text()}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading; errors as the file tools give them.
std::expected<void, FileIoError> open_search_file(const std::string& path, Fd& out) {
  // O_NONBLOCK: a FIFO put in the file's place must not block the open; it has no effect on the
  // reads of a regular file.
  out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (out.fd < 0) return std::unexpected(os_error(errno));
  struct stat st{};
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

FileScanner::FileScanner(const search::LineMatcher& matcher, std::string_view tool, const async::CancelToken& cancel,
                         ScanOptions options)
    : tool_(tool), cancel_(cancel), options_(options) {
  const std::size_t n = worker_count();
  window_ = n * 8 * kBatchFiles;
  // Every worker its own matcher: a shared one would have the threads meet in its caches.
  matchers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) matchers_.push_back(matcher.copy());
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      ::pthread_setname_np(::pthread_self(), "search-scan");
      work(matchers_[i]);
    });
  }
}

FileScanner::~FileScanner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void FileScanner::submit(std::string path, std::string display) {
  if (!open_) {
    open_ = std::make_shared<Batch>();
    open_->files.reserve(kBatchFiles);
  }
  ScannedFile f;
  f.path = std::move(path);
  f.display = std::move(display);
  open_->files.push_back(std::move(f));
  ++pending_;
  if (open_->files.size() >= kBatchFiles) flush();
}

void FileScanner::flush() {
  if (!open_) return;
  {
    std::lock_guard lock(mu_);
    order_.push_back(open_);
    queue_.push_back(std::move(open_));
  }
  open_.reset();
  work_cv_.notify_one();
}

ScannedFile FileScanner::take() {
  if (!current_ || next_ == current_->files.size()) {
    current_.reset();
    next_ = 0;
    std::unique_lock lock(mu_);
    if (order_.empty()) {
      lock.unlock();
      flush();
      lock.lock();
    }
    // Workers always finish a batch they took (a scan observes cancellation itself), so this
    // wait ends.
    done_cv_.wait(lock, [&] { return order_.front()->done; });
    current_ = std::move(order_.front());
    order_.pop_front();
  }
  --pending_;
  return std::move(current_->files[next_++]);
}

void FileScanner::work(const search::LineMatcher& matcher) {
  std::vector<char> buffer;
  while (true) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    for (ScannedFile& f : batch->files) {
      try {
        scan(f, matcher, buffer);
      } catch (const std::exception& e) {
        f.status = ScannedFile::Status::kFailed;
        f.error = tool_ + ": " + e.what();
      } catch (...) {
        f.status = ScannedFile::Status::kFailed;
        f.error = tool_ + ": unknown failure";
      }
      // A very long line grew the window; do not keep that memory for the next files.
      if (buffer.size() > 4 * kWindow) {
        buffer.resize(kWindow);
        buffer.shrink_to_fit();
      }
    }
    {
      std::lock_guard lock(mu_);
      batch->done = true;
    }
    done_cv_.notify_all();
  }
}

void FileScanner::scan(ScannedFile& f, const search::LineMatcher& matcher, std::vector<char>& buffer) const {
  if (cancel_.is_cancelled()) {
    f.status = ScannedFile::Status::kCancelled;
    return;
  }
  Fd fd;
  if (auto opened = open_search_file(f.path, fd); !opened) {
    f.status = ScannedFile::Status::kFailed;
    f.error = opened.error().for_tool(tool_, std::filesystem::path(f.path));
    return;
  }
  const bool keep_lines = options_.keep == ScanKeep::kHitLines;
  const bool count_lines = options_.keep == ScanKeep::kContext;
  const std::function<bool()> cancelled = [this] { return cancel_.is_cancelled(); };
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
  if (count_lines && !f.hits.empty()) keep_context(f, buffer);
}

void FileScanner::keep_context(ScannedFile& f, std::vector<char>& buffer) const {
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
  if (auto opened = open_search_file(f.path, fd); !opened) {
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

SearchWalkOutcome scan_search(
    const std::vector<std::filesystem::path>& targets, std::string_view tool, WalkBudget& budget,
    const async::CancelToken& cancel, FileScanner& scanner,
    const std::function<std::optional<std::string>(const walk::WalkEntry&, const std::filesystem::path&)>& candidate,
    const std::function<SearchStep(ScannedFile&&, std::string& error)>& consume) {
  SearchWalkOutcome result;
  // Takes results until at most `keep` are in flight; false when the search ends here.
  auto drain = [&](std::size_t keep) {
    while (scanner.pending() > keep) {
      ScannedFile f = scanner.take();
      if (f.status == ScannedFile::Status::kCancelled) {
        result.end = SearchWalkOutcome::End::kCancelled;
        return false;
      }
      std::string error;
      const SearchStep step = consume(std::move(f), error);
      if (step == SearchStep::kStop) {
        result.end = SearchWalkOutcome::End::kStopped;
        return false;
      }
      if (step == SearchStep::kFail) {
        result.end = SearchWalkOutcome::End::kFailed;
        result.error = std::move(error);
        return false;
      }
    }
    return true;
  };
  bool ended_by_consumer = false;
  SearchWalkOutcome walked = search_walk(targets, tool, budget, cancel,
                                         [&](const walk::WalkEntry& entry, const std::filesystem::path& target,
                                             std::string&) {
    if (entry.kind != walk::EntryKind::kFile) return SearchStep::kContinue;
    auto display = candidate(entry, target);
    if (!display) return SearchStep::kContinue;
    scanner.submit(entry.path.native(), std::move(*display));
    if (scanner.full() && !drain(scanner.window() / 2)) {
      ended_by_consumer = true;
      return SearchStep::kStop;
    }
    return SearchStep::kContinue;
  });
  if (ended_by_consumer) return result;
  if (walked.end == SearchWalkOutcome::End::kCancelled) return walked;
  if (!drain(0)) return result;
  return walked;
}

}  // namespace tevra::tools
