// Folder handles for writes that must stay where they were checked. A path checked and then
// written by name can be redirected in between: another process swaps a folder on the way for a
// link to somewhere else. Opening the folder once, one component at a time without following
// links, and doing every later step relative to that handle (openat, mkdirat, renameat) makes the
// write land in the folder that was opened, whatever happens to the names afterwards.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "core/platform/os_error.h"

namespace tevra::platform {

// An owned file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct OpenBelowOptions {
  // Make absent folders (mkdirat in the folder above, then opened like the others).
  bool create_missing = false;
  // Mode of a made folder, less the umask.
  mode_t folder_mode = 0777;
};

// Opens `folder`, which is `root` itself or lies below it (both absolute and without "." or ".."
// components), as a handle usable with the *at calls. `root` is opened by its name; each
// component below it is opened relative to the handle of the one before with O_NOFOLLOW, so a
// link anywhere below the root is refused with ELOOP ("refusing to follow the link <path>"),
// even one that leads back inside. A component that is neither a folder nor a link fails with
// ENOTDIR, an absent one with ENOENT unless `create_missing` makes it.
std::expected<UniqueFd, OsError> open_folder_below(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder,
                                                   const OpenBelowOptions& options = {});

// lstat of the entry `name` of the folder `dir` (a link is described, not followed). `shown` is
// the entry's path for the error text.
std::expected<struct stat, OsError> stat_at(int dir, const std::string& name, const std::filesystem::path& shown);

// Opens the entry `name` of the folder `dir` for reading. A link at `name` is refused (ELOOP), a
// FIFO does not block the open (the descriptor is switched back to blocking reads), and the
// entry's metadata is returned beside the descriptor. The caller decides what kinds it accepts.
std::expected<std::pair<UniqueFd, struct stat>, OsError> open_read_at(int dir, const std::string& name,
                                                                      const std::filesystem::path& shown);

}  // namespace tevra::platform
