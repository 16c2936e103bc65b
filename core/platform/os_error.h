// The error value of the platform layer: what we were doing, on which path, and the OS error.
// Every platform call that can fail returns it; features wrap its text into their own messages.
#pragma once

#include <string>

namespace tevra::platform {

struct OsError {
  int code = 0;         // errno value; 0 when the failure has no OS error behind it
  std::string context;  // "cannot rename /a/.b.tmp.1f to /a/b", without the OS text

  // The OS text alone: "No such file or directory (os error 2)", or "" when code is 0.
  std::string os_text() const;
  // context, then ": " and os_text() when there is an OS error.
  std::string to_string() const;
};

// The current errno captured with a context text.
OsError last_os_error(std::string context);

// strerror text that is safe to call from several threads.
std::string errno_text(int code);

}  // namespace tevra::platform
