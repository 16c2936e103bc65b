/*
 * Turns a failed system call into the store's error value: ENOENT and EEXIST get their own kinds,
 * and other codes stay kIo.
 */
#include "core/session/error.h"

#include <cerrno>

namespace tevra::session {

SessionError SessionError::from_os(const platform::OsError& e) {
  ErrorKind kind = ErrorKind::kIo;
  if (e.code == ENOENT) kind = ErrorKind::kNotFound;
  if (e.code == EEXIST) kind = ErrorKind::kAlreadyExists;
  return {kind, e.code, e.to_string()};
}

SessionError SessionError::from_errno(int code, std::string context) {
  return from_os(platform::OsError{code, std::move(context)});
}

}  // namespace tevra::session
