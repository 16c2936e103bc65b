#include "cli/session/created_log_guard.h"

#include <system_error>

#include "core/session/hold.h"

namespace tevra::cli {

CreatedLogGuard& CreatedLogGuard::operator=(CreatedLogGuard&& other) noexcept {
  if (this != &other) {
    remove_if_empty();
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

void CreatedLogGuard::remove_if_empty() {
  if (!path_) return;
  const std::filesystem::path path = std::move(*path_);
  path_.reset();
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  // Only an empty regular file is ours to take back; anything else was written or replaced.
  if (ec || !std::filesystem::is_regular_file(st)) return;
  if (std::filesystem::file_size(path, ec) != 0 || ec) return;
  if (!std::filesystem::remove(path, ec)) return;
  // The session's own folder was made beside the log with an empty scratchpad and this run's
  // hold on the session; they go too while nothing else was put there (removing a folder that
  // holds anything fails and keeps it).
  const std::filesystem::path folder = path.parent_path() / path.stem();
  std::filesystem::remove(folder / "scratchpad", ec);
  std::filesystem::remove(session::session_hold_path(path), ec);
  std::filesystem::remove(folder, ec);
}

}  // namespace tevra::cli
