// Reading and scanning the files of one search on a few worker threads while the calling thread
// walks, with the results handed back strictly in walk order, so that limits, failures and
// output are exactly those of a one-file-at-a-time search. Files are read in windows of whole
// lines into each worker's own buffer, so memory stays small whatever the files' sizes; a file is
// binary when its first block holds a NUL byte. Used by grep and search_and_read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/search_support.h"

namespace tevra::tools {

struct ScannedFile {
  enum class Status : std::uint8_t { kOk, kBinary, kFailed, kCancelled };
  Status status = Status::kOk;
  std::string display;
  std::string path;  // as walked
  std::string error;  // kFailed: "{tool}: {OS text}"
  // A line kept for the caller: its decoded text (without line end) within `content`.
  struct Line {
    std::size_t line = 0;  // 0-based
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::vector<Line> hits;   // the matching lines; their text only when asked for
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

class FileScanner {
 public:
  FileScanner(const search::LineMatcher& matcher, std::string_view tool, const async::CancelToken& cancel,
              ScanOptions options);
  ~FileScanner();
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  // Queues one file.
  void submit(std::string path, std::string display);
  // Files submitted and not yet taken.
  std::size_t pending() const { return pending_; }
  // Whether enough files are in flight that the caller should take one before submitting more.
  bool full() const { return pending() >= window_; }
  std::size_t window() const { return window_; }
  // The oldest submitted file's result, waiting for it. Only when pending() > 0.
  ScannedFile take();

 private:
  // Files travel in batches, so that the threads meet once per batch rather than once per file.
  struct Batch {
    std::vector<ScannedFile> files;
    bool done = false;
  };
  void flush();
  void work(const search::LineMatcher& matcher);
  void scan(ScannedFile& f, const search::LineMatcher& matcher, std::vector<char>& buffer) const;
  void keep_context(ScannedFile& f, std::vector<char>& buffer) const;

  std::vector<search::LineMatcher> matchers_;  // one per worker
  std::string tool_;
  async::CancelToken cancel_;
  ScanOptions options_;
  std::size_t window_ = 1;
  // Used by the calling thread only.
  std::size_t pending_ = 0;
  std::shared_ptr<Batch> open_;     // being filled
  std::shared_ptr<Batch> current_;  // done, being taken from
  std::size_t next_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<Batch>> order_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Walks the targets (search_walk), submits every regular file that `candidate` gives a display
// path and hands the results to `consume` in walk order. Ends kStopped or kFailed when `consume`
// says so; files found before the walk's budget ran out are consumed before its refusal counts.
SearchWalkOutcome scan_search(
    const std::vector<std::filesystem::path>& targets, std::string_view tool, WalkBudget& budget,
    const async::CancelToken& cancel, FileScanner& scanner,
    const std::function<std::optional<std::string>(const walk::WalkEntry&, const std::filesystem::path&)>& candidate,
    const std::function<SearchStep(ScannedFile&&, std::string& error)>& consume);

}  // namespace tevra::tools
