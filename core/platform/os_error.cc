/*
 * Builds the readable form of an OS failure from an errno value and a context text, leaving the OS
 * part out when the code is 0.
 */
#include "core/platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace tevra::platform {

namespace {

// strerror_r has two signatures; these overloads pick whichever the C library declares.
[[maybe_unused]] const char* pick(int rc, const char* buffer) { return rc == 0 ? buffer : "unknown error"; }
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }

}  // namespace

std::string errno_text(int code) {
  char buffer[256] = {};
  // The GNU strerror_r may return its own static text and leave `buffer` alone, so the returned
  // pointer is what counts.
  return pick(strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string OsError::os_text() const {
  if (code == 0) return {};
  return errno_text(code) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::to_string() const {
  if (code == 0) return context;
  return context + ": " + os_text();
}

OsError last_os_error(std::string context) { return OsError{errno, std::move(context)}; }

}  // namespace tevra::platform
