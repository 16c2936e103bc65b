// The stream of terminal events: a named input thread reads the terminal (and the signal
// self-pipe, for resizes and host signals), decodes the bytes and queues the events. The UI loop
// waits on it next to its channels (it is a Waitable), looks at queued events without blocking
// and puts one back, pauses it while an editor owns the terminal, and asks it for the cursor
// position: the reply is handed from the input thread to the waiting query, and everything else
// that arrives meanwhile stays queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <thread>

#include "core/async/waiter.h"
#include "ui/term/buffer.h"
#include "ui/term/error.h"
#include "ui/term/event.h"
#include "ui/term/input_decoder.h"

namespace tevra::term {

// How long one cursor-position query waits for the terminal's answer. With the inline set-up's
// three attempts 150 ms apart, a terminal that never answers costs about 3 s + 300 ms.
inline constexpr std::chrono::milliseconds kCursorQueryLimit{1000};
// How long a lone ESC waits for more bytes before it counts as the Esc key.
inline constexpr std::chrono::milliseconds kEscWait{50};

class EventStream final : public async::Waitable {
 public:
  struct Options {
    int in_fd = 0;
    int out_fd = 1;
    // Also read the process's signal self-pipe: SIGWINCH becomes a ResizeEvent, other signals
    // a SignalEvent.
    bool take_signals = true;
  };
  EventStream() : EventStream(Options{}) {}
  explicit EventStream(Options options);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Starts the input thread; before that, queries read the terminal themselves.
  std::expected<void, TermError> start();
  // Stops and joins the input thread. Queued events stay.
  void stop();
  // Stops reading the terminal until resume() (an editor owns it meanwhile); returns once the
  // input thread has let go of it.
  void pause();
  void resume();

  // The next queued event without waiting.
  std::optional<Event> try_next();
  // The next event, waiting at most `timeout`; nullopt on time-out or at the end of input.
  std::optional<Event> next(std::chrono::milliseconds timeout);
  // A look at the first queued event.
  std::optional<Event> peek();
  // Puts `e` back at the front of the queue (it keeps the arrival of the event last taken).
  void put_back(Event e);
  // When the event last taken by try_next or next was read from the terminal (or fed by inject):
  // how long ago a key was typed, for a decision box that must tell typing from an answer.
  std::chrono::steady_clock::time_point last_arrival() const;
  // Whether any event is queued.
  bool has_queued() const;
  // Whether typing is queued (a character, Backspace or Delete pressed, or a paste): typing that
  // goes on.
  bool typing_queued() const;
  // Feeds bytes as if read from the terminal (tests, and input read elsewhere).
  void inject(std::string_view bytes);
  // True once the terminal reported the end of input.
  bool at_end() const;

  // Writes the cursor-position request and waits up to `limit` for the reply.
  std::expected<Position, TermError> query_cursor_position(std::chrono::milliseconds limit = kCursorQueryLimit);

  bool ready() const override;
  void add_waiter(async::detail::Waiter* waiter) const override;
  void remove_waiter(async::detail::Waiter* waiter) const override;

 private:
  void run();
  // Reads what is available on in_fd into the decoder (mu_ held by the caller). False at the
  // end of input or on an error.
  bool read_input_locked();
  void collect_locked();
  void take_signals_locked();
  void wake_thread();

  Options options_;
  mutable std::mutex mu_;  // guards everything below; lock order: mu_ -> Waiter
  std::condition_variable cv_;
  InputDecoder decoder_;
  std::deque<Event> queue_;
  std::deque<std::chrono::steady_clock::time_point> arrivals_;  // one per event of queue_
  std::chrono::steady_clock::time_point last_arrival_{};
  std::optional<CursorReport> report_;
  bool query_outstanding_ = false;
  bool at_end_ = false;
  bool stopping_ = false;
  bool paused_ = false;
  bool thread_paused_ = false;  // the thread acknowledged the pause
  std::chrono::steady_clock::time_point pending_since_{};
  mutable async::detail::WaiterList waiters_;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tevra::term
