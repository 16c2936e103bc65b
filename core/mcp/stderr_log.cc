#include "core/mcp/stderr_log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

namespace tevra::mcp {
namespace {

constexpr std::size_t kStderrReadChunk = 64 * 1024;

// Writes all of `data`; false when the file refuses it (a full disk): the rest is dropped, as a
// log that cannot be written is no reason to stop the server.
bool write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

StderrLog::StderrLog(int log_fd) : fd_(log_fd) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

void StderrLog::append(std::string_view chunk) { write(secrets_.feed(chunk)); }

void StderrLog::finish() { write(secrets_.finish()); }

void StderrLog::write(std::string_view masked) {
  if (masked.empty() || !write_whole(fd_, masked)) return;
  size_ += masked.size();
  if (size_ > kStderrLogMaxBytes) trim();
}

void StderrLog::trim() {
  const std::uint64_t from = size_ - kStderrLogKeptBytes;
  std::string kept(kStderrLogKeptBytes, '\0');
  std::size_t got = 0;
  while (got < kept.size()) {
    const ssize_t n = ::pread(fd_, kept.data() + got, kept.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  kept.resize(got);
  // From the start of a line, so the first line kept is whole.
  std::size_t cut = 0;
  if (const std::size_t nl = kept.find('\n'); nl != std::string::npos && nl + 1 < kept.size()) cut = nl + 1;
  dropped_ += from + cut;
  const std::string head = "[pavix: " + std::to_string(dropped_) +
                           " bytes of this server's earlier output were dropped; the log keeps its newest output]\n";
  // Only this writer holds the file open for writing, and it appends: after the cut, the next
  // writes land after what is kept.
  if (::ftruncate(fd_, 0) != 0) return;
  size_ = 0;
  if (!write_whole(fd_, head) || !write_whole(fd_, std::string_view(kept).substr(cut))) return;
  size_ = head.size() + kept.size() - cut;
}

void start_stderr_log(int pipe_fd, int log_fd) {
  // Detached: it owns nothing but the two descriptors and ends at the pipe's end, which comes
  // once the server (and whatever it started that kept its stderr) has gone; that may be after
  // the connection was dropped, or never before this program ends, so nobody could join it.
  auto copy = [pipe_fd, log_fd] {
    pthread_setname_np(pthread_self(), "mcp-stderr");
    StderrLog log(log_fd);
    char buffer[kStderrReadChunk];
    for (;;) {
      const ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      try {
        log.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      } catch (...) {
        // No memory for a trim: this chunk is lost, and the pipe is still drained so the server
        // never blocks on its standard error.
      }
    }
    try {
      log.finish();
    } catch (...) {
      // As above: the held tail is lost.
    }
    ::close(pipe_fd);
    ::close(log_fd);
  };
  try {
    std::thread(copy).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the server's stderr goes nowhere rather than fill a pipe nobody reads.
    ::close(pipe_fd);
    ::close(log_fd);
  }
}

}  // namespace tevra::mcp
