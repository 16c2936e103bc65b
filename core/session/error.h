// The session store's error value: an I/O failure or one of the store's own refusals, with the
// kind that callers branch on (not found, invalid input, invalid data) and the display text.
#pragma once

#include <string>

#include "core/platform/os_error.h"

namespace tevra::session {

enum class ErrorKind { kIo, kNotFound, kAlreadyExists, kInvalidInput, kInvalidData, kInUse };

struct SessionError {
  ErrorKind kind = ErrorKind::kIo;
  int code = 0;  // errno when the failure came from the system
  std::string message;

  std::string to_string() const { return message; }

  static SessionError from_os(const platform::OsError& e);
  static SessionError from_errno(int code, std::string context);
  static SessionError invalid_input(std::string message) { return {ErrorKind::kInvalidInput, 0, std::move(message)}; }
  static SessionError invalid_data(std::string message) { return {ErrorKind::kInvalidData, 0, std::move(message)}; }
  static SessionError not_found(std::string message) { return {ErrorKind::kNotFound, 0, std::move(message)}; }
  // A session another live process holds (SessionHold).
  static SessionError in_use(std::string message) { return {ErrorKind::kInUse, 0, std::move(message)}; }
};

}  // namespace tevra::session
