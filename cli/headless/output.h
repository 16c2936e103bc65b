// The two outputs of a headless run: standard output (the product: model text or event frames,
// written by the runner alone) and standard error (people's lines, shared with the decision
// reader). Each write goes out whole under the output's lock, so lines of different writers
// never split each other. A failed write is an I/O error that ends the run.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tevra::cli::headless {

// An I/O failure of the run, or the prompt command that could not be delivered. The display text
// is what the entry prints.
struct HeadlessError {
  int os_code = 0;  // errno, 0 when none
  std::string message;
  const std::string& to_string() const { return message; }
};

using IoResult = std::expected<void, HeadlessError>;

// A descriptor the run writes to (not owned, never closed here).
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes every byte, retrying short writes and EINTR.
  IoResult write(std::string_view bytes);
  int fd() const { return fd_; }

 private:
  IoResult write_locked(std::string_view bytes);

  std::mutex mu_;
  int fd_;
};

using SharedOutput = std::shared_ptr<Output>;

}  // namespace tevra::cli::headless
