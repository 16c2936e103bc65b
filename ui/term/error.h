// The toolkit's one error type: an I/O failure of the terminal, with the text shown to the user.
#pragma once

#include <string>

namespace tevra::term {

struct TermError {
  std::string message;
  int os_errno = 0;  // 0 when no system call failed

  const std::string& to_string() const { return message; }
};

// The failure of the system call that just set errno: "{what}: {strerror}".
TermError last_term_error(const std::string& what);

// The text of a cursor-position query that got no answer in time.
inline constexpr const char* kCursorPositionTimeoutText = "无法在正常时间内读取光标位置";
TermError cursor_position_timeout_error();

}  // namespace tevra::term
