// The decision reader of a headless SSE run: reads the host's JSON lines from standard input,
// answers the pending requests they name, queues steers for the agent and, when the input ends,
// settles everything still pending. Started by the runner after the agent, stopped by its
// ending step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/headless/output.h"
#include "cli/headless/pending.h"
#include "core/protocol/events.h"
#include "core/async/cancel_token.h"
#include "core/async/channel.h"
#include "core/async/join_thread.h"

namespace tevra::cli::headless {

// Steers the reader holds on its own while the agent's queue (8) is full, so that it keeps
// reading answers: an agent waiting for a permission answer does not take steers, and a reader
// blocked on a full steer queue would never read that answer.
inline constexpr std::size_t kReaderSteerBuffer = 256;

// Lines of a descriptor, read through an 8,192-byte buffer; a stop token wakes a blocked read.
class FdLineReader {
 public:
  struct Eof {};
  struct Failed {
    std::string error;
  };
  struct Stopped {};
  using Result = std::variant<std::string, Eof, Failed, Stopped>;

  explicit FdLineReader(int fd);
  ~FdLineReader();
  FdLineReader(const FdLineReader&) = delete;
  FdLineReader& operator=(const FdLineReader&) = delete;

  // The next line with its line feed (none on a last line without one). A line that is not
  // UTF-8 fails with "stream did not contain valid UTF-8".
  Result next(const async::CancelToken& stop);

 private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::string buffer_;
  bool eof_ = false;
};

struct DecisionReaderArgs {
  int input_fd = 0;
  std::shared_ptr<HeadlessPending> pending;
  protocol::SteerSender steers;
  // Raises the agent's interrupt signal.
  std::function<void()> raise_interrupt;
  SharedOutput err;
  std::size_t steer_buffer = kReaderSteerBuffer;
};

class DecisionReader {
 public:
  // Starts reading at once.
  explicit DecisionReader(DecisionReaderArgs args);
  ~DecisionReader();
  DecisionReader(const DecisionReader&) = delete;
  DecisionReader& operator=(const DecisionReader&) = delete;

  // Stops reading (a blocked read is woken) and waits for the reading thread. Steers already
  // taken keep flowing to the agent until stop_steers().
  void stop_reading();
  // Gives up the steers not yet queued with the agent (each reported as dropped) and waits for
  // the steer thread. Called once the agent has ended.
  void stop_steers();
  // Fires once the end-of-input steps have run.
  const async::CancelToken& input_ended() const { return input_ended_; }

 private:
  async::CancelToken input_ended_;
  async::CancelToken read_stop_;
  async::CancelToken steer_stop_;
  async::JoinThread reader_;
  async::JoinThread forwarder_;
};

// The end-of-input steps: set input_closed, deny every pending permission (raising the interrupt
// once and marking the run refused when there was one), then settle the questions, plans,
// plan-mode approvals and rewind picks.
void settle_at_end_of_input(HeadlessPending& pending, const std::function<void()>& raise_interrupt);

// The first 120 characters of a text.
std::string steer_preview(std::string_view text);

}  // namespace tevra::cli::headless
