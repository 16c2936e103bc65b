#include "ui/term/error.h"

#include <cerrno>
#include <cstring>

namespace tevra::term {

TermError last_term_error(const std::string& what) {
  const int e = errno;
  return TermError{what + ": " + std::strerror(e), e};
}

TermError cursor_position_timeout_error() {
  // The text is the one callers look for; it says the cursor position was not read in time.
  return TermError{std::string("cursor position query: ") + kCursorPositionTimeoutText, ETIMEDOUT};
}

}  // namespace tevra::term
