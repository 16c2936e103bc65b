/*
 * Runs one thread that polls the terminal, a wake pipe and the signal descriptor, and passes input
 * through decoder_ into queue_, where callers take events under mu_. A change to stopping_ or
 * paused_ reaches a blocked poll through the wake pipe, so the flag is set before the byte is
 * written. New events and the end of input are announced twice: on cv_ for calls blocked here and
 * on waiters_ for loops that wait on the stream. Without a running thread, or while paused, the
 * cursor query reads the terminal itself through the same decoder and queue.
 */
#include "ui/term/event_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/signals.h"
#include "ui/term/sequences.h"
#include "ui/term/tty.h"

namespace tevra::term {

EventStream::EventStream(Options options) : options_(options) {}

EventStream::~EventStream() {
  // The thread polls the pipe, so it must be joined before the descriptors are closed.
  stop();
  for (int fd : wake_pipe_)
    if (fd >= 0) ::close(fd);
}

std::expected<void, TermError> EventStream::start() {
  if (thread_.joinable()) return {};
  // The pipe survives stop, so a restart reuses it. It is non-blocking because the drain loop
  // reads until nothing is left and a wake-up must not stall on a full pipe.
  if (wake_pipe_[0] < 0 && ::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(last_term_error("cannot create the input wake pipe"));
  }
  {
    std::lock_guard lock(mu_);
    // This has to be cleared before the thread begins, or a restart after stop would make run
    // return at once.
    stopping_ = false;
  }
  try {
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "term-input");
      try {
        run();
      } catch (...) {
        // Nothing may escape a thread; readers see the end of input instead.
        std::lock_guard lock(mu_);
        at_end_ = true;
        waiters_.notify_all();
        cv_.notify_all();
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(TermError{std::string("cannot start the input thread: ") + e.what()});
  }
  return {};
}

void EventStream::wake_thread() {
  if (wake_pipe_[1] >= 0) {
    const char b = 1;
    // The result can be ignored: when the pipe is full, the bytes already in it wake the poll.
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &b, 1);
  }
}

void EventStream::stop() {
  if (!thread_.joinable()) return;
  {
    // The lock ends before the join, because run needs mu_ to see the flag and leave.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_thread();
  thread_.join();
}

void EventStream::pause() {
  std::unique_lock lock(mu_);
  // Set even without a thread, so one started later begins paused.
  paused_ = true;
  if (!thread_.joinable()) return;
  lock.unlock();
  wake_thread();
  lock.lock();
  // Waiting releases mu_, which the thread needs to acknowledge the pause. The wait also ends at
  // the end of input, on stop or after two seconds.
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return thread_paused_ || at_end_ || stopping_; });
}

void EventStream::resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  wake_thread();
}

bool EventStream::read_input_locked() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(options_.in_fd, buf, sizeof buf);
    if (n > 0) {
      decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      // The Esc wait counts from the latest read that left a sequence incomplete, not from its
      // first byte.
      if (decoder_.has_pending()) pending_since_ = std::chrono::steady_clock::now();
      collect_locked();
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // Having nothing to read is not the end of input; a zero read or any other error is.
    if (n < 0 && errno == EAGAIN) return true;
    at_end_ = true;
    waiters_.notify_all();
    cv_.notify_all();
    return false;
  }
}

void EventStream::collect_locked() {
  auto events = decoder_.take_events();
  // A cursor report goes to the waiting query through report_ and does not enter the event queue.
  if (auto r = decoder_.take_cursor_report()) {
    report_ = r;
    cv_.notify_all();
  }
  if (events.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto& e : events) {
    // Both deques grow and shrink together, so the front arrival belongs to the front event.
    // Events decoded from one read share a time.
    queue_.push_back(std::move(e));
    arrivals_.push_back(now);
  }
  waiters_.notify_all();
  cv_.notify_all();
}

void EventStream::take_signals_locked() {
  while (auto signo = platform::take_signal()) {
    if (*signo == SIGWINCH) {
      // The size is read when the signal is handled, so the event carries the current one; if it
      // cannot be read, the event is dropped.
      auto size = window_size(options_.out_fd);
      if (!size) continue;
      queue_.push_back(ResizeEvent{size->columns, size->rows});
    } else {
      queue_.push_back(SignalEvent{*signo});
    }
    arrivals_.push_back(std::chrono::steady_clock::now());
  }
  waiters_.notify_all();
  cv_.notify_all();
}

void EventStream::run() {
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // This is the acknowledgement pause waits for. It is given here, outside poll, and the set
      // built below then leaves the terminal out.
      thread_paused_ = paused_;
      if (paused_) cv_.notify_all();
      fds[n++] = pollfd{wake_pipe_[0], POLLIN, 0};
      // After the end of input the terminal is left out too, since its hang-up would make poll
      // return at once every time.
      if (!paused_ && !at_end_) fds[n++] = pollfd{options_.in_fd, POLLIN, 0};
      const int sfd = options_.take_signals ? platform::signal_fd() : -1;
      if (sfd >= 0) fds[n++] = pollfd{sfd, POLLIN, 0};
      if (!paused_ && decoder_.has_pending()) {
        // With 20 ms of the 50 ms gone, poll gets 30. Rounding up avoids waking just short of the
        // limit, and the clamp matters because a negative timeout means no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_since_ + kEscWait -
                                                                       std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<long long>(left.count(), 0));
      }
    }
    // mu_ is not held during poll, so callers can take events and change flags; stopping_ is
    // therefore checked again afterwards.
    const int r = ::poll(fds, n, timeout);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (r < 0) continue;
    if (r == 0) {
      // A timeout is only set while bytes are pending, so getting here means no continuation came
      // and the decoder must settle them as they are.
      decoder_.flush_pending();
      collect_locked();
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Hang-up and error count as readable, so the read itself discovers the end of input.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == wake_pipe_[0]) {
        char drain[64];
        while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
        }
      } else if (fds[i].fd == options_.in_fd) {
        read_input_locked();
      } else {
        take_signals_locked();
      }
    }
  }
}

std::optional<Event> EventStream::try_next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  last_arrival_ = arrivals_.front();
  arrivals_.pop_front();
  return e;
}

std::optional<Event> EventStream::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The end of input also ends the wait, but events still queued are handed out before nullopt is.
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || at_end_; });
  if (queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  last_arrival_ = arrivals_.front();
  arrivals_.pop_front();
  return e;
}

std::chrono::steady_clock::time_point EventStream::last_arrival() const {
  std::lock_guard lock(mu_);
  return last_arrival_;
}

bool EventStream::has_queued() const {
  std::lock_guard lock(mu_);
  return !queue_.empty();
}

bool EventStream::typing_queued() const {
  std::lock_guard lock(mu_);
  // The whole queue is searched, so typing behind a cursor key or a resize still counts.
  for (const Event& e : queue_) {
    if (const auto* key = std::get_if<KeyEvent>(&e); key && key->kind != KeyEventKind::kRelease) {
      // A cursor key or Esc behind a key is no typing; a character, Backspace or Delete is.
      if (is_printable(*key)) return true;
      if ((key->code == KeyCode::kBackspace || key->code == KeyCode::kDelete) && no_modifiers(*key)) return true;
    }
    if (std::holds_alternative<PasteEvent>(e)) return true;
  }
  return false;
}

std::optional<Event> EventStream::peek() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

void EventStream::put_back(Event e) {
  std::lock_guard lock(mu_);
  queue_.push_front(std::move(e));
  // After a take, last_arrival_ holds that event's time, so putting the same event back restores
  // the pair.
  arrivals_.push_front(last_arrival_);
  waiters_.notify_all();
  cv_.notify_all();
}

void EventStream::inject(std::string_view bytes) {
  std::lock_guard lock(mu_);
  decoder_.feed(bytes);
  // Flushing at once settles a trailing ESC now instead of leaving it to the input thread's
  // timeout.
  decoder_.flush_pending();
  collect_locked();
}

bool EventStream::at_end() const {
  std::lock_guard lock(mu_);
  return at_end_;
}

std::expected<Position, TermError> EventStream::query_cursor_position(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  // A late reply to an earlier query must not answer this one.
  report_.reset();
  query_outstanding_ = true;
  // The decoder is told before the request is written, since the reply may arrive while mu_ is
  // released for the write.
  decoder_.set_expect_cursor_report(true);
  lock.unlock();
  auto written = write_all(options_.out_fd, seq::kCursorPositionQuery);
  lock.lock();
  auto finish = [&] {
    query_outstanding_ = false;
    decoder_.set_expect_cursor_report(false);
  };
  if (!written) {
    finish();
    return std::unexpected(written.error());
  }
  const bool threaded = thread_.joinable() && !paused_;
  while (!report_) {
    if (at_end_) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (threaded) {
      // The loop checks report_, at_end_ and the deadline after each wake-up, so notifications
      // about other events do no harm.
      cv_.wait_until(lock, deadline);
      continue;
    }
    // No input thread: read the terminal here, queueing whatever else arrives.
    lock.unlock();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{options_.in_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    lock.lock();
    if (r > 0) read_input_locked();
  }
  finish();
  if (!report_) return std::unexpected(cursor_position_timeout_error());
  const CursorReport rep = *report_;
  report_.reset();
  return Position{rep.column, rep.row};
}

bool EventStream::ready() const {
  std::lock_guard lock(mu_);
  // The end of input counts as ready, so a waiting loop wakes and can notice it.
  return !queue_.empty() || at_end_;
}

void EventStream::add_waiter(async::detail::Waiter* waiter) const {
  std::lock_guard lock(mu_);
  waiters_.add(waiter);
}

void EventStream::remove_waiter(async::detail::Waiter* waiter) const {
  std::lock_guard lock(mu_);
  waiters_.remove(waiter);
}

}  // namespace tevra::term
