// The sign-in screen that start-up shows before the agent exists when a router model has no
// sign-in yet: it runs the product's sign-in client ("auth login --json --force"), reads its JSON
// event lines and error output, and shows a QR code and link for the authorization URL, a
// countdown, and the binding, success or failure texts. Used by the interactive start road.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancel_token.h"
#include "core/async/channel.h"
#include "core/async/clock.h"
#include "core/base/time.h"
#include "ui/term/error.h"
#include "ui/term/event_stream.h"
#include "ui/term/style.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

struct LoginEvent {
  enum class Kind : std::uint8_t { kSession, kPending, kBinding, kSuccess, kError };
  Kind kind = Kind::kPending;
  std::string authorization_url;          // kSession
  std::optional<std::string> expires_at;  // kSession, as the client wrote it
  std::optional<std::string> code;        // kError
  std::optional<std::string> message;     // kError
  bool operator==(const LoginEvent&) const = default;
};

// One event line, strictly: one JSON object with exactly one string `type` naming a known kind,
// fields of the right types (null counts as absent), nothing after it. The error text is only
// for the log.
std::expected<LoginEvent, std::string> parse_login_event(std::string_view line);

inline constexpr std::size_t kLoginEventCapacity = 64;
inline constexpr std::size_t kLoginStderrTailLines = 3;

// The last non-empty lines of the client's error output, oldest first.
class LoginStderrTail {
 public:
  void push(std::string line);
  std::vector<std::string> lines() const;
  // The reader has ended (its output closed).
  void finish();
  // Waits at most `timeout` for finish(); the client's error output usually closes with its
  // standard output, but a quick look must not hold the screen up.
  bool wait_finished(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool finished_ = false;
};

// Reads event lines from `fd` (closing it when done) and sends each parsed event, waiting for
// room; an unparsable line is logged and skipped; a read error sends one kError event. Ends at
// the end of the output, on `stop`, or when the receiver is gone.
void login_event_pump(int fd, const async::Sender<LoginEvent>& events, const async::CancelToken& stop);
// Keeps the last three non-empty trimmed lines of `fd` (closing it when done).
void login_stderr_tail_reader(int fd, LoginStderrTail& tail, const async::CancelToken& stop);

struct LoginViewState {
  enum class Kind : std::uint8_t { kStarting, kAwaitingScan, kBinding, kSucceeded, kFailed };
  Kind kind = Kind::kStarting;
  std::string authorization_url;
  std::optional<std::string> qr_text;
  std::optional<base::Instant> expires_at;
  std::string failure;   // kFailed
  std::string qr_error;  // why no QR code can be drawn, when the QR code library cannot be used
};

// The state after an event from the client.
LoginViewState login_state_after(const LoginViewState& state, const LoginEvent& event);
// The state once the client's output has ended, given its error-output tail.
LoginViewState login_state_after_exit(const LoginViewState& state, const std::vector<std::string>& tail);

// The URL cut into pieces for a frame `frame_width` wide: W = max(16, width - 2); the first piece
// at most W - 8 bytes, the others at most W, never inside a character.
std::vector<std::string> login_url_pieces(std::string_view url, std::uint16_t frame_width);
// "等待扫码中... MM:SS" while the expiry lies ahead, else "等待扫码中...".
std::string login_countdown_text(const std::optional<base::Instant>& expires_at, base::Instant now);
// The screen's lines, before centring.
std::vector<term::Line> login_modal_lines(const LoginViewState& state, std::uint16_t frame_width, base::Instant now);
void render_login_modal(term::Frame& frame, const LoginViewState& state, base::Instant now);

struct LoginOutcome {
  enum class Kind : std::uint8_t { kSuccess, kCancelled, kFailed };
  Kind kind = Kind::kCancelled;
  std::string message;  // kFailed
  // Only with kSuccess: the success screen is still on the alternate screen.
  bool alternate_screen_active = false;
};

struct LoginModalOptions {
  int in_fd = 0;
  int out_fd = 1;
  // The environment as seen by the modal (PAVIX_CLI_BIN); none reads the process's.
  std::function<std::optional<std::string>(std::string_view)> env;
  const async::Clock* clock = &async::real_clock();
};

// The sign-in client's program: PAVIX_CLI_BIN when set and not blank (used untrimmed), else
// "pavix".
std::string login_client_program(const std::function<std::optional<std::string>(std::string_view)>& env);

// The drawing surface of a screen shown before the UI starts (this one, the folder-trust box):
// full screen on `out_fd`, sized by the terminal.
std::unique_ptr<term::Backend> modal_backend(int out_fd);

// What a screen shown before the UI starts holds while it is open: raw mode on `in_fd`, its own
// terminal event stream and a cleared full-screen surface on `out_fd`. The destructor drops the
// surface, stops the stream and leaves raw mode, whatever part of open() succeeded.
class StandaloneScreen {
 public:
  StandaloneScreen(int in_fd, int out_fd)
      : in_fd_(in_fd), out_fd_(out_fd), stream_(term::EventStream::Options{in_fd, out_fd, true}) {}
  ~StandaloneScreen();
  StandaloneScreen(const StandaloneScreen&) = delete;
  StandaloneScreen& operator=(const StandaloneScreen&) = delete;

  std::expected<void, term::TermError> open();
  term::EventStream& events() { return stream_; }
  term::Terminal& terminal() { return *terminal_; }  // after open() succeeded

 private:
  int in_fd_;
  int out_fd_;
  bool raw_ = false;
  term::EventStream stream_;
  std::unique_ptr<term::Terminal> terminal_;
};

// Runs the whole modal on the calling thread; the client is terminated and reaped whatever the
// outcome. An error is the terminal's (set-up or drawing).
std::expected<LoginOutcome, term::TermError> run_login_modal(const LoginModalOptions& options = {});

}  // namespace tevra::tui
