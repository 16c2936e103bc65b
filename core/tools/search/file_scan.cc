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

// A read window; it grows up to LineLimits::hold for a line longer than it.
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

// The hold and the overlap made consistent: a part always has room beyond what it carries over,
// and the buffer holds the block the binary test looks at.
LineLimits sane(LineLimits l) {
  l.overlap = std::max<std::size_t>(l.overlap, 8);
  l.hold = std::max({l.hold, 4 * (l.overlap + 2), kBinaryProbeBytes});
  return l;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Why a scan or a read stops before the file's end, looked at between windows and every 100
// lines.
class StopCheck {
 public:
  StopCheck(const async::CancelToken& cancel, const std::atomic<bool>* abandoned,
            std::optional<std::chrono::steady_clock::time_point> deadline)
      : cancel_(cancel), abandoned_(abandoned), deadline_(deadline) {}

  // Everything, now.
  bool operator()() { return check(true); }
  // The same for the frequent looks within a window: the clock only every 64th time.
  bool poll() { return check(++polls_ % 64 == 0); }
  bool cancelled() const { return why_ == Why::kCancelled; }
  bool past_deadline() const { return why_ == Why::kPastDeadline; }

 private:
  enum class Why : std::uint8_t { kNone, kCancelled, kPastDeadline };
  const async::CancelToken& cancel_;
  const std::atomic<bool>* abandoned_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Why why_ = Why::kNone;
  std::uint32_t polls_ = 0;

  bool check(bool clock) {
    if (why_ != Why::kNone) return true;
    if (cancel_.is_cancelled() || (abandoned_ && abandoned_->load(std::memory_order_relaxed))) {
      why_ = Why::kCancelled;
    } else if (clock && deadline_ && std::chrono::steady_clock::now() > *deadline_) {
      why_ = Why::kPastDeadline;
    }
    return why_ != Why::kNone;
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
std::expected<void, FileIoError> open_search_file(const std::string& path, FolderCache* folders, Fd& out) {
  // O_NONBLOCK: a FIFO put in the file's place must not block the open; it has no effect on the
  // reads of a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  out.fd = folders ? folders->open(path, flags) : ::open(path.c_str(), flags);
  if (out.fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileIoError{FileIoError::Kind::kNotRegular, 0, {}});
  if (static_cast<std::uint64_t>(st.st_size) > kWindow) ::posix_fadvise(out.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return {};
}

enum class ReadEnd : std::uint8_t { kDone, kStopped, kBinary };

// A part of a line longer than LineLimits::hold, handed over in order. `data` starts with the
// `carried` bytes at the end of the part before (none for the first), so that consecutive parts
// overlap; the line's "\n" is in none.
struct LongPart {
  std::size_t line = 0;
  std::uint64_t line_offset = 0;  // where the line starts in the file
  std::string_view data;
  std::size_t carried = 0;
  bool last = false;
};

struct LineReader {
  // Runs of whole lines, each at most LineLimits::hold long: every piece but the last ends just
  // before a "\n" that belongs to neither piece; the last runs to the end of the file. With the
  // index of the piece's first line and where it starts in the file.
  std::function<bool(std::string_view text, std::size_t first_line, std::uint64_t offset)> piece;
  std::function<bool(const LongPart& part)> long_part;
  // Looked at before every read.
  std::function<bool()> stopped;
};

struct ReadResult {
  ReadEnd end = ReadEnd::kDone;
  std::size_t line_count = 0;  // kDone: the lines of the file
};

// Reads the file from `offset`, the start of line `first_line`, through `buffer`. With
// `check_binary` (from the start only) a file whose first block holds a NUL byte is kBinary before
// anything is handed over. A short read is the end of the file, as it is for a regular file that
// does not grow. The buffer never grows past the hold.
std::expected<ReadResult, FileIoError> read_lines(int fd, std::uint64_t offset, std::size_t first_line,
                                                  std::vector<char>& buffer, const LineLimits& limits,
                                                  bool check_binary, const LineReader& reader) {
  const std::size_t hold = limits.hold;
  const std::size_t carry = limits.overlap + 2;  // one byte of context on each side of the overlap
  if (buffer.size() < std::min(kWindow, hold)) buffer.resize(std::min(kWindow, hold));
  if (buffer.size() > hold) buffer.resize(hold);
  std::uint64_t pos = offset;    // of the next byte to read
  std::uint64_t start = offset;  // of buffer[0] when not in a long line
  std::size_t have = 0;
  std::size_t line = first_line;
  bool checked = !check_binary;
  bool eof = false;
  // Within a line longer than the hold: its start, and the bytes the buffer carries over.
  bool in_long = false;
  std::uint64_t long_start = 0;
  std::size_t carried = 0;
  while (true) {
    if (!eof) {
      if (reader.stopped && reader.stopped()) return ReadResult{ReadEnd::kStopped, 0};
      if (have == buffer.size()) buffer.resize(std::min(buffer.size() * 2, hold));
      const std::size_t want = buffer.size() - have;
      const ssize_t got = ::pread(fd, buffer.data() + have, want, static_cast<off_t>(pos));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      have += static_cast<std::size_t>(got);
      pos += static_cast<std::uint64_t>(got);
      eof = static_cast<std::size_t>(got) < want;
      if (!checked) {
        if (have < kBinaryProbeBytes && !eof) continue;
        if (looks_binary(std::string_view(buffer.data(), have))) return ReadResult{ReadEnd::kBinary, 0};
        checked = true;
      }
    }
    // Hand over what the buffer holds, as far as it can be.
    while (true) {
      if (in_long) {
        const void* nl = std::memchr(buffer.data() + carried, '\n', have - carried);
        if (nl == nullptr && !eof && have < buffer.size()) break;
        const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) : have;
        const bool last = nl != nullptr || eof;
        if (!reader.long_part(LongPart{line, long_start, std::string_view(buffer.data(), end), carried, last})) {
          return ReadResult{ReadEnd::kStopped, 0};
        }
        if (!last) {
          carried = std::min(carry, have);
          std::memmove(buffer.data(), buffer.data() + have - carried, carried);
          have = carried;
          break;
        }
        in_long = false;
        carried = 0;
        ++line;
        if (nl == nullptr) return ReadResult{ReadEnd::kDone, line};
        start = pos - have + end + 1;
        std::memmove(buffer.data(), buffer.data() + end + 1, have - end - 1);
        have -= end + 1;
        continue;
      }
      if (eof) {
        const std::string_view text(buffer.data(), have);
        if (!reader.piece(text, line, start)) return ReadResult{ReadEnd::kStopped, 0};
        return ReadResult{ReadEnd::kDone, line + search::count_newlines(text) + 1};
      }
      const void* nl = ::memrchr(buffer.data(), '\n', have);
      if (nl != nullptr) {
        const auto cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
        const std::string_view text(buffer.data(), cut);
        if (!reader.piece(text, line, start)) return ReadResult{ReadEnd::kStopped, 0};
        line += search::count_newlines(text) + 1;
        start += cut + 1;
        std::memmove(buffer.data(), buffer.data() + cut + 1, have - cut - 1);
        have -= cut + 1;
        break;
      }
      // No line end in the buffer: read on, unless the line already fills the hold.
      if (have < hold) break;
      in_long = true;
      long_start = start;
      carried = 0;
    }
  }
}

// The first `prefix` bytes of a line's decoded text, from its raw bytes: decoding goes a few bytes
// past the prefix so that the character cut off there cannot change the bytes kept.
std::string_view decoded_prefix(std::string_view raw, std::size_t prefix, std::string& storage) {
  const std::string_view head = raw.substr(0, prefix >= raw.size() ? raw.size() : prefix + 4);
  return search::decode_lossy(head, storage).substr(0, prefix);
}

// A line too long to hold, taken in its parts: the decoded start kept, the decoded length counted
// (trailing "\r"s left out) and, for a search, each part tested on its own text with the overlap
// and a byte of context on either side.
class LongLine {
 public:
  explicit LongLine(std::size_t prefix) : prefix_(prefix) {}

  // Takes a part; with `matcher`, tests it unless the line already matched.
  void add(const LongPart& p, const search::LineMatcher* matcher) {
    std::string_view fresh = p.data.substr(p.carried);
    if (p.carried == 0) {
      std::string storage;
      head_.assign(decoded_prefix(p.data, prefix_, storage));
    }
    // The "\r"s at the end of the line are not part of it.
    const std::size_t crs = trailing_crs(fresh);
    cr_run_ = crs == fresh.size() ? cr_run_ + crs : crs;
    length_.add(fresh);
    if (matcher && !matched_) matched_ = test(p, *matcher);
  }

  bool matched() const { return matched_; }
  const std::string& head() const { return head_; }
  std::uint64_t length() {
    const std::uint64_t n = length_.finish();
    return n - std::min<std::uint64_t>(n, cr_run_);
  }

 private:
  static std::size_t trailing_crs(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\r') ++n;
    return n;
  }

  // The part's own bytes are [from, to) of its data: the first byte carried over and the last
  // byte of a part that is not the line's last are context only, and the bytes of a character cut
  // at either end go to the context, so that no half character is ever tested.
  static bool test(const LongPart& p, const search::LineMatcher& matcher) {
    std::string_view data = p.data;
    if (p.last) data.remove_suffix(trailing_crs(data));
    std::size_t from = 0;
    if (p.carried > 0) {
      from = 1;
      while (from < data.size() && continuation(data[from])) ++from;
    }
    std::size_t to = p.last ? data.size() : data.size() - std::min<std::size_t>(1, data.size());
    if (!p.last) {
      std::size_t lead = to;
      while (lead > from && continuation(data[lead - 1])) --lead;
      if (lead > from && static_cast<unsigned char>(data[lead - 1]) >= 0xC0) to = lead - 1;
    }
    if (to < from) to = from;
    std::string before_storage, own_storage, after_storage;
    const std::string_view before = search::decode_lossy(data.substr(0, from), before_storage);
    const std::string_view own = search::decode_lossy(data.substr(from, to - from), own_storage);
    const std::string_view after = search::decode_lossy(data.substr(to, 4), after_storage);
    std::string context;
    context.reserve(before.size() + own.size() + after.size());
    context.append(before).append(own).append(after);
    return matcher.matches_within(context, before.size(), before.size() + own.size());
  }

  std::size_t prefix_;
  std::string head_;
  search::LossyLength length_;
  std::uint64_t cr_run_ = 0;
  bool matched_ = false;
};

}  // namespace

FileScanner::PerThread::PerThread() : folders(std::make_unique<FolderCache>()) {}
FileScanner::PerThread::~PerThread() = default;
FileScanner::PerThread::PerThread(PerThread&&) noexcept = default;

FileScanner::FileScanner(const search::LineMatcher& matcher, std::string_view tool, const async::CancelToken& cancel,
                         ScanOptions options, std::optional<std::size_t> threads)
    : matcher_(matcher), tool_(tool), cancel_(cancel), options_(options), threads_(threads.value_or(worker_count())) {
  options_.lines = sane(options_.lines);
  per_thread_.resize(threads_ + 1);
}

FileScanner::~FileScanner() = default;

void FileScanner::guarded(ScannedFile& f, std::size_t thread, const std::function<void(PerThread&)>& run) const {
  PerThread& mine = per_thread_[thread];
  // Every thread its own matcher: a shared one would have the threads meet in its caches.
  if (!mine.matcher) mine.matcher.emplace(matcher_.copy());
  struct Trim {
    std::vector<char>& buffer;
    // A long line grew the window; do not keep that memory for the next files.
    ~Trim() {
      if (buffer.size() > kWindow) {
        buffer.resize(kWindow);
        buffer.shrink_to_fit();
      }
    }
  } trim{mine.buffer};
  try {
    run(mine);
  } catch (const std::exception& e) {
    f.status = ScannedFile::Status::kFailed;
    f.error = tool_ + ": " + e.what();
  } catch (...) {
    f.status = ScannedFile::Status::kFailed;
    f.error = tool_ + ": unknown failure";
  }
}

void FileScanner::scan(ScannedFile& f, std::size_t thread, const std::atomic<bool>& abandoned) const {
  const bool keep_text = options_.keep_text.has_value();
  const std::size_t text_bytes = options_.keep_text.value_or(0);
  guarded(f, thread, [&](PerThread& mine) {
    scan_file(f, mine, ScanResume{}, abandoned,
              [&](std::size_t line, std::string_view text, std::uint64_t full_length) {
                if (options_.first_hit_only) {
                  ++f.hit_count;
                  return false;
                }
                if (f.hits.size() < options_.keep_hits) {
                  const std::string_view head = keep_text ? text.substr(0, text_bytes) : std::string_view();
                  const std::size_t cost = sizeof(KeptLine) + head.size();
                  // Past what the scanned files may hold together the walk's own thread takes the
                  // rest of this file when it comes to it.
                  if (held_.fetch_add(cost, std::memory_order_relaxed) + cost > options_.ahead_bytes) {
                    held_.fetch_sub(cost, std::memory_order_relaxed);
                    f.more = true;
                    f.resume.first_hit = line;
                    return false;
                  }
                  ++f.hit_count;
                  f.hits.push_back(KeptLine{line, f.content.size(), head.size(), full_length});
                  f.content.append(head);
                  return true;
                }
                if (options_.count_all) {
                  ++f.hit_count;
                  return true;
                }
                f.more = true;
                f.resume.first_hit = line;
                return false;
              });
  });
  if (f.status != ScannedFile::Status::kOk) {
    release(held(f));
    f.hits.clear();
    f.content.clear();
    f.more = false;
  }
}

std::size_t FileScanner::held(const ScannedFile& f) const {
  return f.hits.size() * sizeof(KeptLine) + f.content.size();
}

void FileScanner::resume(ScannedFile& f, const LaterHit& hit) const {
  const std::atomic<bool> never{false};
  const ScanResume from = f.resume;
  const std::size_t text_bytes = options_.keep_text.value_or(0);
  f.more = false;
  guarded(f, threads_, [&](PerThread& mine) {
    scan_file(f, mine, from, never, [&](std::size_t line, std::string_view text, std::uint64_t full_length) {
      if (line < from.first_hit) return true;
      ++f.hit_count;
      return hit(line, text.substr(0, text_bytes), full_length);
    });
  });
}

void FileScanner::scan_file(ScannedFile& f, PerThread& mine, const ScanResume& from, const std::atomic<bool>& abandoned,
                            const Hit& hit) const {
  const search::LineMatcher& matcher = *mine.matcher;
  const std::size_t text_bytes = options_.keep_text.value_or(0);
  StopCheck stop(cancel_, &abandoned, options_.deadline);
  if (stop()) {
    f.status = stop.cancelled() ? ScannedFile::Status::kCancelled : ScannedFile::Status::kPastDeadline;
    return;
  }
  Fd fd;
  if (auto opened = open_search_file(f.path, mine.folders.get(), fd); !opened) {
    f.status = ScannedFile::Status::kFailed;
    f.error = opened.error().for_tool(tool_, std::filesystem::path(f.path));
    return;
  }
  // Where the search would go on if `hit` stops it at the keep limit.
  ScanResume at;
  std::optional<LongLine> long_line;
  const std::function<bool()> stopped = [&] { return stop.poll(); };
  LineReader reader;
  reader.stopped = [&] { return stop(); };
  reader.piece = [&](std::string_view text, std::size_t first_line, std::uint64_t offset) {
    at.offset = offset;
    at.line = first_line;
    const auto e = matcher.scan(
        text, stopped, [&](std::size_t i, std::string_view line) { return hit(first_line + i, line, line.size()); });
    return e == search::LineMatcher::End::kDone;
  };
  reader.long_part = [&](const LongPart& p) {
    if (stop()) return false;
    if (p.carried == 0) {
      at.offset = p.line_offset;
      at.line = p.line;
      long_line.emplace(text_bytes);
    }
    long_line->add(p, &matcher);
    if (!p.last) return true;
    const bool matched = long_line->matched();
    const std::string head = long_line->head();
    const std::uint64_t length = long_line->length();
    long_line.reset();
    return !matched || hit(p.line, head, length);
  };
  auto end = read_lines(fd.fd, from.offset, from.line, mine.buffer, options_.lines, from.offset == 0, reader);
  if (!end) {
    f.status = ScannedFile::Status::kFailed;
    f.error = end.error().for_tool(tool_, std::filesystem::path(f.path));
    return;
  }
  if (end->end == ReadEnd::kBinary) {
    f.status = ScannedFile::Status::kBinary;
    return;
  }
  if (stop.cancelled()) {
    f.status = ScannedFile::Status::kCancelled;
    return;
  }
  if (stop.past_deadline()) {
    f.status = ScannedFile::Status::kPastDeadline;
    return;
  }
  if (f.more) {
    f.resume.offset = at.offset;
    f.resume.line = at.line;
  }
  if (end->end == ReadEnd::kDone) f.line_count = end->line_count;
}

std::expected<LineRangesRead, FileIoError> read_line_ranges(
    const std::string& path, const std::vector<std::pair<std::size_t, std::size_t>>& ranges, std::size_t prefix,
    const async::CancelToken& cancel, std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool(std::size_t line, std::string_view text, std::uint64_t full_length)>& line) {
  LineRangesRead out;
  if (ranges.empty()) return out;
  Fd fd;
  if (auto opened = open_search_file(path, nullptr, fd); !opened) return std::unexpected(opened.error());
  StopCheck stop(cancel, nullptr, deadline);
  std::vector<char> buffer;
  std::size_t r = 0;  // the range the next wanted line is in
  bool stopped_by_caller = false;
  auto wanted = [&](std::size_t i) {
    while (r < ranges.size() && ranges[r].second < i) ++r;
    return r < ranges.size() && ranges[r].first <= i;
  };
  std::optional<LongLine> long_line;
  LineReader reader;
  reader.stopped = [&] { return stop(); };
  reader.piece = [&](std::string_view text, std::size_t first_line, std::uint64_t) {
    std::size_t pos = 0;
    std::string storage;
    for (std::size_t i = first_line;; ++i) {
      if (r >= ranges.size()) return false;
      const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
      const std::size_t stop_at = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data())
                                     : text.size();
      if (wanted(i)) {
        std::string_view l = text.substr(pos, stop_at - pos);
        while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!line(i, decoded_prefix(l, prefix, storage), search::decoded_size(l))) {
          stopped_by_caller = true;
          return false;
        }
      }
      if (!nl) return true;
      pos = stop_at + 1;
    }
  };
  reader.long_part = [&](const LongPart& p) {
    if (p.carried == 0) {
      if (!wanted(p.line)) return r < ranges.size();
      long_line.emplace(prefix);
    }
    // The parts of a line not wanted pass by.
    if (!long_line) return true;
    long_line->add(p, nullptr);
    if (!p.last) return true;
    const std::string head = long_line->head();
    const std::uint64_t length = long_line->length();
    long_line.reset();
    if (!line(p.line, head, length)) {
      stopped_by_caller = true;
      return false;
    }
    return true;
  };
  auto end = read_lines(fd.fd, 0, 0, buffer, sane(LineLimits{}), false, reader);
  if (!end) return std::unexpected(end.error());
  if (stop.cancelled()) {
    out.end = LinesEnd::kCancelled;
  } else if (stop.past_deadline()) {
    out.end = LinesEnd::kPastDeadline;
  } else if (stopped_by_caller) {
    out.end = LinesEnd::kStopped;
  } else if (end->end == ReadEnd::kDone) {
    out.line_count = end->line_count;
  }
  return out;
}

std::expected<std::string, FileIoError> read_file_start(const std::filesystem::path& path, std::size_t n) {
  Fd fd;
  if (auto opened = open_search_file(path.native(), nullptr, fd); !opened) return std::unexpected(opened.error());
  std::string out(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd.fd, out.data() + have, n - have, static_cast<off_t>(have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

std::optional<std::chrono::steady_clock::time_point> scan_deadline(const WalkBudget& budget) {
  if (!budget.deadline) return std::nullopt;
  return budget.start + *budget.deadline;
}

namespace {

// A scanned file on its way to the visit; what its hits hold is let go with it.
struct ScannedPayload final : search::walk::WalkPayload {
  explicit ScannedPayload(const FileScanner& scanner) : scanner(scanner) {}
  ~ScannedPayload() override { scanner.release(held); }
  const FileScanner& scanner;
  ScannedFile file;
  std::size_t held = 0;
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
        auto p = std::make_unique<ScannedPayload>(scanner);
        p->file.path = path;
        p->file.display = std::move(*display);
        scanner.scan(p->file, thread, abandoned);
        p->held = scanner.held(p->file);
        // Files without hits need nothing more than their place in the walk.
        const auto status = p->file.status;
        if (status == ScannedFile::Status::kBinary ||
            (status == ScannedFile::Status::kOk && p->file.hit_count == 0 && !p->file.more)) {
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
      filter,
      [&](const search::walk::WalkEntry& entry, search::walk::WalkPayload* payload) -> std::optional<std::string> {
        // One file took the time: the search says so rather than blaming the tree. So too when
        // the search was of that one file alone and its scan ended just past the deadline.
        if (payload != nullptr) {
          const ScannedFile& f = static_cast<const ScannedPayload*>(payload)->file;
          if (f.status == ScannedFile::Status::kPastDeadline) return file_scope_too_large_error(tool, budget, f.path);
        }
        if (entry.depth == 0 && entry.kind == search::walk::EntryKind::kFile && walk_budget_past_deadline(budget)) {
          return file_scope_too_large_error(tool, budget, entry.path);
        }
        return std::nullopt;
      });
}

}  // namespace tevra::tools
