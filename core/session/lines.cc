#include "core/session/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/system.h"

namespace tevra::session {

namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// A read buffer that is not zeroed first.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// pread until `want` bytes or the end of the file; the count read, or -1 with errno.
ssize_t pread_some(int fd, char* out, std::size_t want, std::uint64_t at) {
  for (;;) {
    ssize_t n = ::pread(fd, out, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

std::expected<LineFile, SessionError> LineFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SessionError::from_errno(errno, "cannot open " + path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SessionError::from_errno(err, "cannot read " + path.string()));
  }
  return LineFile(fd, S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, path);
}

LineFile::LineFile(LineFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<std::uint64_t>, SessionError> LineFile::cut(std::uint64_t from, std::size_t pieces) const {
  std::vector<std::uint64_t> cuts{from};
  if (pieces == 0) pieces = 1;
  const std::uint64_t total = size_ > from ? size_ - from : 0;
  Buffer buf(65536);
  for (std::size_t k = 1; k < pieces; ++k) {
    std::uint64_t target = from + total * k / pieces;
    if (target <= cuts.back()) continue;
    // The piece starts after the first line end at or after target - 1.
    std::uint64_t at = target - 1;
    std::uint64_t found = size_;
    while (at < size_) {
      ssize_t n = pread_some(fd_, buf.data(), buf.size(), at);
      if (n < 0) return std::unexpected(SessionError::from_errno(errno, "cannot read " + path_.string()));
      if (n == 0) break;
      if (const void* nl = std::memchr(buf.data(), '\n', static_cast<std::size_t>(n))) {
        found = at + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        break;
      }
      at += static_cast<std::uint64_t>(n);
    }
    if (found > cuts.back() && found < size_) cuts.push_back(found);
  }
  cuts.push_back(std::max(size_, from));
  return cuts;
}

std::expected<void, SessionError> LineFile::for_each_line(
    std::uint64_t begin, std::uint64_t end,
    const std::function<bool(std::string_view, std::uint64_t, bool)>& on_line) const {
  // Sized to the bytes expected (a small log needs no large block), never initialised.
  const std::uint64_t expected = std::min(end, size_) > begin ? std::min(end, size_) - begin : 0;
  const std::size_t block = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected + 1, 4096, kReadBlock));
  Buffer buf(block);
  std::string carry;  // the start of a line that spans reads
  std::uint64_t carry_offset = 0;
  std::uint64_t pos = begin;  // file offset of buf[0]
  for (;;) {
    if (carry.empty() && pos >= end) return {};
    ssize_t n = pread_some(fd_, buf.data(), buf.size(), pos);
    if (n < 0) return std::unexpected(SessionError::from_errno(errno, "cannot read " + path_.string()));
    if (n == 0) {
      if (!carry.empty()) on_line(carry, carry_offset, false);
      return {};
    }
    const char* data = buf.data();
    const std::size_t len = static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (start < len) {
      if (carry.empty() && pos + start >= end) return {};
      const void* hit = std::memchr(data + start, '\n', len - start);
      if (hit == nullptr) {
        if (carry.empty()) carry_offset = pos + start;
        carry.append(data + start, len - start);
        break;
      }
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      bool go_on;
      if (!carry.empty()) {
        carry.append(data + start, nl - start);
        go_on = on_line(carry, carry_offset, true);
        carry.clear();
      } else {
        go_on = on_line(std::string_view(data + start, nl - start), pos + start, true);
      }
      if (!go_on) return {};
      start = nl + 1;
    }
    pos += len;
  }
}

std::expected<void, SessionError> LineFile::for_each_line_backward(
    const std::function<bool(std::string_view)>& on_line) const {
  std::string pending;  // bytes after `pos` not yet handed over: a line without its start
  std::uint64_t pos = size_;
  bool at_eof_segment = true;  // the bytes after the last "\n" form a line only when not empty
  Buffer buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(size_, 4096, kReadBlock)));
  while (pos > 0) {
    const std::uint64_t take = std::min<std::uint64_t>(pos, buf.size());
    pos -= take;
    ssize_t n = pread_some(fd_, buf.data(), static_cast<std::size_t>(take), pos);
    if (n < 0) return std::unexpected(SessionError::from_errno(errno, "cannot read " + path_.string()));
    if (static_cast<std::uint64_t>(n) != take) {
      return std::unexpected(SessionError::from_errno(EIO, "cannot read " + path_.string()));
    }
    std::string_view block(buf.data(), static_cast<std::size_t>(n));
    // Lines wholly inside the block are handed over from the block itself.
    for (const void* hit; (hit = ::memrchr(block.data(), '\n', block.size())) != nullptr;) {
      const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - block.data());
      std::string_view after = block.substr(nl + 1);
      bool go_on = true;
      if (pending.empty()) {
        if (!(at_eof_segment && after.empty())) go_on = on_line(after);
      } else {
        pending.insert(0, after);
        go_on = on_line(pending);
        pending.clear();
      }
      at_eof_segment = false;
      if (!go_on) return {};
      block = block.substr(0, nl);
    }
    pending.insert(0, block);
  }
  if (!pending.empty() || !at_eof_segment) on_line(pending);
  return {};
}

std::size_t line_pieces_for(std::uint64_t bytes) {
  const std::size_t cores = platform::usable_cpus();
  const std::uint64_t by_size = bytes / (4u << 20) + 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>({by_size, cores, 8}));
}

void run_pieces(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::vector<std::thread> threads;
  std::size_t inline_from = count;
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      inline_from = i;  // no thread to be had: the rest runs here
      break;
    }
  }
  if (count > 0) work(0);
  for (std::size_t i = inline_from; i < count; ++i) work(i);
  for (std::thread& t : threads) t.join();
}

std::expected<void, SessionError> for_each_line(const std::filesystem::path& path,
                                                const std::function<bool(std::string_view, std::uint64_t)>& on_line) {
  auto file = LineFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->for_each_line(0, LineFile::kUntilEof,
                             [&](std::string_view line, std::uint64_t offset, bool) { return on_line(line, offset); });
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::expected<void, SessionError> truncate_file(const std::filesystem::path& path, std::uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SessionError::from_errno(errno, "cannot open " + path.string()));
  int rc = ::ftruncate(fd, static_cast<off_t>(length));
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(SessionError::from_errno(err, "cannot truncate " + path.string()));
  return {};
}

}  // namespace tevra::session
