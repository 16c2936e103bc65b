// A stdio server's standard error in its log file, kept as a bounded tail: a server that writes
// without end (a debug build, a loop that logs every tick) must not fill the disk from one start.
// A server may print what its environment or headers hold: values known to be secret are masked.
// The stdio transport hands each server's stderr pipe to a copier of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/known_secrets.h"

namespace tevra::mcp {

// The log file never grows past this; a trim keeps the newest output, about kStderrLogKeptBytes,
// from the start of a line.
inline constexpr std::size_t kStderrLogMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kStderrLogKeptBytes = std::size_t{512} << 10;

// The log file's writer. `log_fd` is open for reading and appending; the writer does not own it.
class StderrLog {
 public:
  explicit StderrLog(int log_fd);
  // Appends `chunk`, masked (known_secrets; what may be the start of a value cut between chunks is
  // held until the next chunk or finish); past kStderrLogMaxBytes the file is cut to its newest
  // output, under a first line that says how much went.
  void append(std::string_view chunk);
  // Writes what was held back, at the output's end.
  void finish();

 private:
  void write(std::string_view masked);
  void trim();

  int fd_;
  std::uint64_t size_ = 0;     // the file's length as written here
  std::uint64_t dropped_ = 0;  // bytes of output cut away so far
  base::KnownSecretStream secrets_;
};

// Copies everything read from `pipe_fd` into the log file `log_fd` until the pipe's end, on a
// thread of its own, then closes both. Never blocks the caller.
void start_stderr_log(int pipe_fd, int log_fd);

}  // namespace tevra::mcp
