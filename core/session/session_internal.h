// What the session store's own sources share: their log target and two small file helpers. Not
// for other libraries.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/log/targets.h"
#include "core/session/error.h"

namespace tevra::session {

inline constexpr std::string_view kSessionLogTarget = log::targets::kCoreSession;

// An I/O failure with the errno `code` and what we were doing.
inline SessionError io(int code, std::string context) { return SessionError::from_errno(code, std::move(context)); }

// True when something (a dangling link too) sits at `p`.
inline bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace tevra::session
