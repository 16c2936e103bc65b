// The task log's error value: an I/O failure of the log file or folder, a task id that cannot
// name a folder, or an event that cannot be written. Returned by the recorder's open and write.
#pragma once

#include <string>

#include "core/platform/os_error.h"

namespace tevra::task_log {

struct TaskLogError {
  enum class Kind { kIo, kInvalidInput, kInvalidData };
  Kind kind = Kind::kIo;
  int code = 0;  // errno when the failure came from the system
  std::string message;

  std::string to_string() const { return message; }

  static TaskLogError from_os(const platform::OsError& e) { return {Kind::kIo, e.code, e.to_string()}; }
  static TaskLogError invalid_input(std::string message) { return {Kind::kInvalidInput, 0, std::move(message)}; }
  static TaskLogError invalid_data(std::string message) { return {Kind::kInvalidData, 0, std::move(message)}; }
};

}  // namespace tevra::task_log
