// Reading and scanning the files of one search on a few worker threads while the calling thread
// walks, with the results handed back strictly in walk order, so that limits, failures and
// output are exactly those of a one-file-at-a-time search. Used by grep and search_and_read.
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
  std::filesystem::path path;
  std::string error;  // kFailed: "{tool}: {OS text}"
  std::string content;  // the decoded text, when asked for
  struct Hit {
    std::size_t line = 0;  // 0-based
    std::size_t offset = 0;  // the line's text within `content`
    std::size_t length = 0;
  };
  std::vector<Hit> hits;
};

class FileScanner {
 public:
  // `keep_content`: results with hits carry the decoded text.
  FileScanner(const search::LineMatcher& matcher, std::string_view tool, const async::CancelToken& cancel,
              bool keep_content);
  ~FileScanner();
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  // Queues one file.
  void submit(std::filesystem::path path, std::string display);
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
  void work();
  void scan(ScannedFile& f) const;

  const search::LineMatcher& matcher_;
  std::string tool_;
  async::CancelToken cancel_;
  bool keep_content_;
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
