// The hold a running pavix keeps on the session it has open: an exclusive lock on a file in the
// session's own folder, kept for as long as the session is open and let go when the process
// ends in any way, so that a second process does not open the same session and scramble its
// log. Start-up, the clear command's new log, an in-place resume and a rewind from the command
// line take it.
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
  // live process holds is refused (kInUse): "session <id> is open in another pavix process (pid
  // N) ...". A lock that could not be made at all is an io error.
  static std::expected<SessionHold, SessionError> take(const std::filesystem::path& log_path);

  const std::filesystem::path& log_path() const { return log_path_; }

 private:
  SessionHold(platform::LockFile lock, std::filesystem::path log_path)
      : lock_(std::move(lock)), log_path_(std::move(log_path)) {}

  platform::LockFile lock_;
  std::filesystem::path log_path_;
};

// The lock file of the session whose log is `log_path`: "holder.lock" in its own folder.
std::filesystem::path session_hold_path(const std::filesystem::path& log_path);

}  // namespace tevra::session
