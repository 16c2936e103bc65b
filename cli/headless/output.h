// The two outputs of a headless run: standard output (the product: model text or event frames,
// written by the runner alone) and standard error (people's lines, shared with the decision
// reader). Each write goes out whole under the output's lock, so lines of different writers
// never split each other, and masked: no value known to be secret leaves through either, whatever
// frame or line carries it. A failed write is an I/O error that ends the run.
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

// What a descriptor carries, for the mask each write passes: text, or server-sent-event frames
// (whose data is JSON, masked inside its strings so that each frame stays JSON).
enum class OutputForm { kText, kFrames };

// A descriptor the run writes to (not owned, never closed here).
class Output {
 public:
  explicit Output(int fd, OutputForm form = OutputForm::kText) : fd_(fd), form_(form) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes every byte, with the values known to be secret masked (known_secrets), retrying short
  // writes and EINTR. A value cut between two writes is the caller's to hold back
  // (KnownSecretStream), as the runner does with streamed answer text.
  IoResult write(std::string_view bytes);
  int fd() const { return fd_; }

 private:
  IoResult write_locked(std::string_view bytes);

  std::mutex mu_;
  int fd_;
  OutputForm form_;
};

using SharedOutput = std::shared_ptr<Output>;

}  // namespace tevra::cli::headless
