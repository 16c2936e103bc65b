// Reading and scanning the files of one search on the threads of a parallel walk, with the
// results handed back strictly in walk order, so that limits, failures and output are exactly
// those of a one-file-at-a-time search. Memory is bounded whatever a file holds: files are read in
// windows of whole lines into each thread's own buffer, a line too long to hold is searched in
// overlapping parts, and a scan keeps no more hits than it is asked to, stopping there or only
// counting the rest. Cancellation and the search's deadline are looked at every window, so a scan
// ends within a window's work of either. A file is binary when its first block holds a NUL byte.
// Used by grep and search_and_read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/tools/file/file_io.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/search_support.h"

namespace tevra::tools {

struct LineLimits {
  // Lines up to this long are held whole; a longer one is searched in parts of this size
  std::size_t hold = std::size_t{1} << 20;
  // that overlap by this much (less the few bytes of a character cut at a part's end), so a match
  // shorter than that is found wherever it lies in the line.
  std::size_t overlap = std::size_t{64} << 10;
};

// A line as a scan keeps it: the first bytes of its decoded text (without line end) and the
// length of all of it.
struct KeptLine {
  std::size_t line = 0;           // 0-based
  std::size_t offset = 0;         // of the kept text within ScannedFile::content
  std::size_t length = 0;         // bytes kept
  std::uint64_t full_length = 0;  // of the whole decoded line
};

// Where a scan that stopped at its keep limit goes on: reading from `offset`, the start of line
// `line`, with the hits from line `first_hit` on.
struct ScanResume {
  std::uint64_t offset = 0;
  std::size_t line = 0;
  std::size_t first_hit = 0;
};

struct ScannedFile {
  enum class Status : std::uint8_t { kOk, kBinary, kFailed, kCancelled, kPastDeadline };
  Status status = Status::kOk;
  std::string display;
  std::string path;             // as walked
  std::string error;            // kFailed: "{tool}: {OS text}"
  std::vector<KeptLine> hits;   // the first hits, at most ScanOptions::keep_hits
  std::uint64_t hit_count = 0;  // the hits seen: with ScanOptions::count_all every hit of the file
  // The scan stopped at a hit it did not keep: past keep_hits, or past what the files scanned
  // ahead of the walk may hold together. `resume` says where the rest begins.
  bool more = false;
  ScanResume resume;
  std::optional<std::size_t> line_count;  // the file's lines, once it was read to its end
  std::string content;                    // the kept texts
};

struct ScanOptions {
  // Hits kept; at the next one the scan stops (`more`) unless `count_all`. The files scanned ahead
  // of the walk hold at most `ahead_bytes` of hits together: past that a scan stops at its next hit
  // to keep (`more`), and the caller goes on with it when the walk comes to the file.
  std::size_t keep_hits = 0;
  std::size_t ahead_bytes = std::size_t{16} << 20;
  bool count_all = false;
  // How many of the first bytes of a kept hit's text are kept; none: only its line number.
  std::optional<std::size_t> keep_text;
  // Whether one hit tells all the caller needs: the rest of the file is not searched.
  bool first_hit_only = false;
  // When the search gives up: a scan still running then ends kPastDeadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  LineLimits lines;
};

class FolderCache;

// Reads and scans the files of one search on behalf of the walk's threads, each with its own
// matcher and read window.
class FileScanner {
 public:
  // `threads`: worker threads beside the calling one; nullopt chooses by the processors this
  // process may run on.
  FileScanner(const search::LineMatcher& matcher, std::string_view tool, const async::CancelToken& cancel,
              ScanOptions options, std::optional<std::size_t> threads = std::nullopt);
  ~FileScanner();
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  std::size_t threads() const { return threads_; }
  const ScanOptions& options() const { return options_; }
  // Scans `f.path` as thread `thread` (0 .. threads(), the last being the calling thread); only
  // one call at a time per thread. `abandoned` ends it early, as cancelled.
  void scan(ScannedFile& f, std::size_t thread, const std::atomic<bool>& abandoned) const;
  // Goes on, on the calling thread, with a scan of `f` that stopped at a hit it did not keep: `hit`
  // gets every later hit (its line, the text ScanOptions::keep_text asks for, the whole line's
  // length) and ends the scan by returning false; each is counted in `f.hit_count`. Sets
  // `f.status` when the scan fails or ends early, and `f.line_count` when it reaches the end.
  using LaterHit = std::function<bool(std::size_t line, std::string_view text, std::uint64_t full_length)>;
  void resume(ScannedFile& f, const LaterHit& hit) const;
  // Bytes of hits that `f`'s scan holds, to be let go with release() when the walk is done with it.
  std::size_t held(const ScannedFile& f) const;
  void release(std::size_t bytes) const { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  struct PerThread {
    PerThread();
    ~PerThread();
    PerThread(PerThread&&) noexcept;
    std::optional<search::LineMatcher> matcher;  // made on the thread's first file
    std::vector<char> buffer;
    std::unique_ptr<FolderCache> folders;
  };
  using Hit = std::function<bool(std::size_t line, std::string_view text, std::uint64_t full_length)>;
  void scan_file(ScannedFile& f, PerThread& mine, const ScanResume& from, const std::atomic<bool>& abandoned,
                 const Hit& hit) const;
  void guarded(ScannedFile& f, std::size_t thread, const std::function<void(PerThread&)>& run) const;

  const search::LineMatcher& matcher_;
  std::string tool_;
  async::CancelToken cancel_;
  ScanOptions options_;
  std::size_t threads_ = 0;
  mutable std::vector<PerThread> per_thread_;
  mutable std::atomic<std::size_t> held_{0};  // by the scanned files the walk has not let go
};

// Why a read of lines ended.
enum class LinesEnd : std::uint8_t { kDone, kStopped, kCancelled, kPastDeadline };

struct LineRangesRead {
  LinesEnd end = LinesEnd::kDone;
  std::optional<std::size_t> line_count;  // when the file ended before the last range did
};

// Reads again the lines of `path` that `ranges` name (0-based, inclusive, ascending, apart), in
// order, handing `line` each one's index, the first `prefix` bytes of its decoded text (without
// line end) and its whole decoded length; `line` returning false ends the read, as does the
// file's end or the last range's. Memory stays bounded whatever the lines' lengths. Errors are
// those of the file tools.
std::expected<LineRangesRead, FileIoError> read_line_ranges(
    const std::string& path, const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t prefix,
    const async::CancelToken& cancel, std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool(std::size_t line, std::string_view text, std::uint64_t full_length)>& line);

// The first `n` bytes of the regular file at `path` (fewer when it is shorter).
std::expected<std::string, FileIoError> read_file_start(const std::filesystem::path& path, std::size_t n);

// Walks the targets (search_walk_parallel), scans every regular file that `candidate` gives a
// display path and hands those with hits, or that failed, to `consume` in walk order. `candidate`
// runs on the walk's threads with the thread's index; what `filter` leaves out is not read. Ends
// kStopped or kFailed when `consume` says so; files found before the walk's budget ran out are
// consumed before its refusal counts. A file whose scan ran past the deadline fails the search
// with file_scope_too_large_error.
SearchWalkOutcome scan_search(
    const std::vector<std::filesystem::path>& targets, std::string_view tool, WalkBudget& budget,
    const async::CancelToken& cancel, FileScanner& scanner,
    const std::function<std::optional<std::string>(const std::string& path, const std::filesystem::path& target,
                                                   std::size_t thread)>& candidate,
    const std::function<SearchStep(ScannedFile&&, std::string& error)>& consume, WalkFilter& filter);

// The deadline of a search's scans: its walk budget's.
std::optional<std::chrono::steady_clock::time_point> scan_deadline(const WalkBudget& budget);

}  // namespace tevra::tools
