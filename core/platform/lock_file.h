// An exclusive lock shared between processes, held on a lock file beside the data it guards
// (e.g. the credentials file). Used by the credential store and anything else that several
// running copies of the program may rewrite at once.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "core/platform/os_error.h"

namespace tevra::platform {

struct LockError {
  bool timed_out = false;  // someone else held the lock for the whole wait
  OsError os;              // the failure otherwise

  std::string to_string() const;
};

// An advisory whole-file lock (flock) on an O_CLOEXEC descriptor; released when destroyed. Two
// holders conflict even inside one process, since each opens its own descriptor.
class LockFile {
 public:
  // Waits up to `timeout` for the lock, creating the lock file (mode 0600) when it is missing.
  static std::expected<LockFile, LockError> acquire(const std::filesystem::path& path,
                                                    std::chrono::milliseconds timeout);
  // Takes the lock if it is free now; nullopt when another holder has it.
  static std::expected<std::optional<LockFile>, OsError> try_acquire(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const std::filesystem::path& path() const { return path_; }
  // Releases early; the destructor then does nothing.
  void release();

 private:
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace tevra::platform
