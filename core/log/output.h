// One log file: its descriptor, the lock that keeps its lines whole, and its filter. Owned by
// a Dispatcher for the rest of the run; opened by the start-up logging wiring.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/log/filter.h"
#include "core/platform/os_error.h"

namespace tevra::log {

class LogOutput {
 public:
  // Opens `path` for appending (created 0600 when missing, never truncated). Other processes
  // may append to, read or delete the same file meanwhile.
  static std::expected<std::unique_ptr<LogOutput>, platform::OsError> open_append(const std::filesystem::path& path,
                                                                                  Filter filter);

  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;
  ~LogOutput();

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  const Filter& filter() const { return filter_; }

  // Writes one formatted line in a single write while holding the lock. Failures are dropped:
  // logging never stops the program.
  void write_line(std::string_view line);

 private:
  LogOutput(int fd, Filter filter) : fd_(fd), filter_(std::move(filter)) {}

  int fd_;
  std::mutex mu_;  // serialises writes of this file; never held with another lock
  Filter filter_;
};

}  // namespace tevra::log
