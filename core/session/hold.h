// The hold a running pavix keeps on the session it has open: exclusive locks on a file in the
// session's own folder, on that folder itself and on the log when there is one, kept for as long
// as the session is open and let go when the process ends in any way, so that a second process
// does not open the same session and scramble its log, even when the lock file was removed.
// Start-up, the clear command's new log, an in-place resume and a rewind from the command line
// take it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "core/platform/lock_file.h"
#include "core/session/error.h"

namespace tevra::session {

class SessionHold {
 public:
  // Holds the session whose log is `log_path` (its folder made when missing). A session another
  // live process holds (any of the three locks) is refused (kInUse): "session <id> is open in
  // another pavix process (pid N) ...". A lock that could not be taken at all is an io error,
  // which the callers refuse too: a session that cannot be held is not opened.
  static std::expected<SessionHold, SessionError> take(const std::filesystem::path& log_path);

  SessionHold(SessionHold&& other) noexcept;
  SessionHold& operator=(SessionHold&& other) noexcept;
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  ~SessionHold();

  const std::filesystem::path& log_path() const { return log_path_; }

  // Locks the log too once it exists (a new session's log is made after the hold is taken).
  void hold_log();

 private:
  SessionHold(platform::LockFile lock, int folder_fd, int log_fd, std::filesystem::path log_path)
      : lock_(std::move(lock)), folder_fd_(folder_fd), log_fd_(log_fd), log_path_(std::move(log_path)) {}

  platform::LockFile lock_;
  int folder_fd_ = -1;  // the session's folder, locked
  int log_fd_ = -1;     // the log, locked, once there is one
  std::filesystem::path log_path_;
};

// The lock file of the session whose log is `log_path`: "holder.lock" in its own folder.
std::filesystem::path session_hold_path(const std::filesystem::path& log_path);

}  // namespace tevra::session
