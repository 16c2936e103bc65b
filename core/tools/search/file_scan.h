// Reading and scanning the files of one search on the threads of a parallel walk, with the
// results handed back strictly in walk order, so that limits, failures and output are exactly
// those of a one-file-at-a-time search. Files are read in windows of whole lines into each
// thread's own buffer, so memory stays small whatever the files' sizes; a file is binary when
// its first block holds a NUL byte. Used by grep and search_and_read.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/search_support.h"

namespace tevra::tools {

struct ScannedFile {
  enum class Status : std::uint8_t { kOk, kBinary, kFailed, kCancelled };
  Status status = Status::kOk;
  std::string display;
  std::string path;   // as walked
  std::string error;  // kFailed: "{tool}: {OS text}"
  // A line kept for the caller: its decoded text (without line end) within `content`.
  struct Line {
    std::size_t line = 0;  // 0-based
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<Line> hits;     // the matching lines; their text only when asked for
  std::vector<Line> context;  // ScanKeep::kContext: every line within the context of a hit, in order
  std::string content;
  std::size_t line_count = 0;  // ScanKeep::kContext: the file's number of lines
};

// What a scan keeps of a file with hits beyond the hits' line numbers.
enum class ScanKeep : std::uint8_t { kNothing, kHitLines, kContext };

struct ScanOptions {
  ScanKeep keep = ScanKeep::kNothing;
  std::size_t before = 0;  // kContext: lines kept before and after each hit
  std::size_t after = 0;
  // Whether one hit tells all the caller needs: the rest of the file is not searched.
  bool first_hit_only = false;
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
  // Scans `f.path` as thread `thread` (0 .. threads(), the last being the calling thread); only
  // one call at a time per thread. `abandoned` ends it early, as cancelled.
  void scan(ScannedFile& f, std::size_t thread, const std::atomic<bool>& abandoned) const;

 private:
  struct PerThread {
    PerThread();
    ~PerThread();
    PerThread(PerThread&&) noexcept;
    std::optional<search::LineMatcher> matcher;  // made on the thread's first file
    std::vector<char> buffer;
    std::unique_ptr<FolderCache> folders;
  };
  void scan_file(ScannedFile& f, PerThread& mine, const std::atomic<bool>& abandoned) const;
  void keep_context(ScannedFile& f, PerThread& mine) const;

  const search::LineMatcher& matcher_;
  std::string tool_;
  async::CancelToken cancel_;
  ScanOptions options_;
  std::size_t threads_ = 0;
  mutable std::vector<PerThread> per_thread_;
};

// Walks the targets (search_walk_parallel), scans every regular file that `candidate` gives a
// display path and hands those with hits, or that failed, to `consume` in walk order. `candidate`
// runs on the walk's threads with the thread's index; what `filter` leaves out is not read. Ends kStopped or kFailed when `consume`
// says so; files found before the walk's budget ran out are consumed before its refusal counts.
SearchWalkOutcome scan_search(
    const std::vector<std::filesystem::path>& targets, std::string_view tool, WalkBudget& budget,
    const async::CancelToken& cancel, FileScanner& scanner,
    const std::function<std::optional<std::string>(const std::string& path, const std::filesystem::path& target,
                                                   std::size_t thread)>& candidate,
    const std::function<SearchStep(ScannedFile&&, std::string& error)>& consume, WalkFilter& filter);

}  // namespace tevra::tools
