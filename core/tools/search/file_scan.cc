#include "core/tools/search/file_scan.h"

#include <pthread.h>

#include <algorithm>

#include "core/log/log.h"
#include "core/tools/file/read_format.h"
#include "core/tools/search/search_support.h"

namespace tevra::tools {

namespace {

// Files are read and scanned by a few threads; more gain little, since the disk and the kernel's
// directory caches are shared.
constexpr std::size_t kBatchFiles = 16;

std::size_t worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 1 : hw, 1, 6);
}

}  // namespace

FileScanner::FileScanner(const search::LineMatcher& matcher, std::string_view tool, const async::CancelToken& cancel,
                         bool keep_content)
    : matcher_(matcher), tool_(tool), cancel_(cancel), keep_content_(keep_content) {
  const std::size_t n = worker_count();
  window_ = n * 4 * kBatchFiles;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "search-scan");
      work();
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

void FileScanner::submit(std::filesystem::path path, std::string display) {
  if (!open_) open_ = std::make_shared<Batch>();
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

void FileScanner::work() {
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
        scan(f);
      } catch (const std::exception& e) {
        f.status = ScannedFile::Status::kFailed;
        f.error = tool_ + ": " + e.what();
      } catch (...) {
        f.status = ScannedFile::Status::kFailed;
        f.error = tool_ + ": unknown failure";
      }
    }
    {
      std::lock_guard lock(mu_);
      batch->done = true;
    }
    done_cv_.notify_all();
  }
}

void FileScanner::scan(ScannedFile& f) const {
  if (cancel_.is_cancelled()) {
    f.status = ScannedFile::Status::kCancelled;
    return;
  }
  auto bytes = read_search_file(f.path);
  if (!bytes) {
    f.status = ScannedFile::Status::kFailed;
    f.error = bytes.error().for_tool(tool_, f.path);
    return;
  }
  if (looks_binary(*bytes)) {
    f.status = ScannedFile::Status::kBinary;
    return;
  }
  std::string storage;
  std::string_view text = search::decode_lossy(*bytes, storage);
  const std::function<bool()> cancelled = [this] { return cancel_.is_cancelled(); };
  auto end = matcher_.scan(text, cancelled, [&](std::size_t i, std::string_view line) {
    f.hits.push_back(ScannedFile::Hit{i, static_cast<std::size_t>(line.data() - text.data()), line.size()});
    return true;
  });
  if (end == search::LineMatcher::End::kCancelled) {
    f.status = ScannedFile::Status::kCancelled;
    f.hits.clear();
    return;
  }
  if (keep_content_ && !f.hits.empty()) f.content = storage.empty() ? std::move(*bytes) : std::move(storage);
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
    scanner.submit(entry.path, std::move(*display));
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
