// Reading and scanning the files of one search on the threads that read its walk ahead, with the
// results handed back strictly in walk order, so that limits, failures and output are exactly
// those of a one-file-at-a-time search. Files are read in windows of whole lines into each
// thread's own buffer, so memory stays small whatever the files' sizes; a file is binary when its
// first block holds a NUL byte. Used by grep and search_and_read.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/tools/search/line_scan.h"
#include "core/tools/search/path_glob.h"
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

  // Reads and scans one file on the calling thread, walk thread number `thread` (see
  // walk::WalkOptions::prepare). Threads of different numbers may scan at once: each has a
  // matcher and a read window of its own.
  ScannedFile scan(std::string path, std::string display, std::size_t thread) const;

 private:
  struct Slot;
  void scan_into(ScannedFile& f, Slot& slot) const;
  void keep_context(ScannedFile& f, std::vector<char>& buffer) const;

  const search::LineMatcher& matcher_;
  std::string tool_;
  async::CancelToken cancel_;
  ScanOptions options_;
  mutable std::array<std::unique_ptr<Slot>, walk::kMaxReadAheadThreads + 1> slots_;  // by thread number
};

// Which files a content search reads, and the path it shows for each.
struct ScanFilter {
  std::filesystem::path working_dir;
  const search::PathGlob* glob = nullptr;  // on the shown path
  bool skip_artifacts = false;             // generated files (is_generated_artifact_path)
};

// Walks the targets (search_walk) and scans every regular file that `filter` keeps, on the
// threads reading the walk ahead, then hands the results to `consume` in walk order. Ends
// kStopped or kFailed when `consume` says so; files found before the walk's budget ran out are
// consumed before its refusal counts.
SearchWalkOutcome scan_search(const std::vector<std::filesystem::path>& targets, std::string_view tool,
                              WalkBudget& budget, const async::CancelToken& cancel, const FileScanner& scanner,
                              const ScanFilter& filter,
                              const std::function<SearchStep(ScannedFile&&, std::string& error)>& consume);

}  // namespace tevra::tools
