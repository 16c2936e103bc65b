#include "ui/term/tty.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/platform/signals.h"
#include "ui/term/sequences.h"

namespace tevra::term {

namespace {

// Raw-mode state. The termios copy is written before g_raw_fd is published, so a signal
// handler that sees g_raw_fd >= 0 reads a complete copy.
std::mutex g_raw_mu;
termios g_saved_termios{};
std::atomic<int> g_raw_fd{-1};
std::atomic<int> g_raw_last_fd{0};  // the descriptor raw mode was last enabled on
// Raw mode was switched off by suspend_terminal, its saved modes kept for the way back.
bool g_raw_suspended = false;  // guarded by g_raw_mu
std::atomic<int> g_out_fd{1};

// The restore bytes, double-buffered: the handler reads the published slot while normal code
// prepares the other one.
struct RestoreSlot {
  std::array<char, 256> bytes{};
  std::size_t length = 0;
};
std::mutex g_modes_mu;
std::array<std::atomic<bool>, static_cast<std::size_t>(Mode::kCount)> g_modes{};
RestoreSlot g_slots[2];
std::atomic<int> g_slot{0};

void publish_restore_locked() {
  const std::string bytes = restore_sequence();
  const int next = 1 - g_slot.load();
  RestoreSlot& slot = g_slots[next];
  slot.length = std::min(bytes.size(), slot.bytes.size());
  std::memcpy(slot.bytes.data(), bytes.data(), slot.length);
  g_slot.store(next);
}

void write_all_raw(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 100) <= 0) return;
    } else {
      return;
    }
  }
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

extern "C" void on_crash_signal(int signo) {
  const int saved = errno;
  restore_terminal_from_signal();
  // SA_RESETHAND put the default action back; raising again ends the process with this signal.
  ::raise(signo);
  errno = saved;
}

}  // namespace

std::expected<void, TermError> enable_raw_mode(int fd) {
  std::lock_guard lock(g_raw_mu);
  if (g_raw_fd.load() >= 0) return {};
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return std::unexpected(last_term_error("cannot read the terminal modes"));
  g_saved_termios = t;
  g_raw_suspended = false;
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(last_term_error("cannot enable raw mode"));
  g_raw_fd.store(fd);
  g_raw_last_fd.store(fd);
  return {};
}

namespace {

std::expected<void, TermError> disable_raw_mode_locked() {
  const int fd = g_raw_fd.load();
  if (fd < 0) return {};
  if (::tcsetattr(fd, TCSANOW, &g_saved_termios) != 0) {
    return std::unexpected(last_term_error("cannot disable raw mode"));
  }
  g_raw_fd.store(-1);
  return {};
}

}  // namespace

std::expected<void, TermError> disable_raw_mode() {
  std::lock_guard lock(g_raw_mu);
  g_raw_suspended = false;
  return disable_raw_mode_locked();
}

bool raw_mode_enabled() { return g_raw_fd.load() >= 0; }

std::expected<void, TermError> reapply_raw_mode() {
  std::lock_guard lock(g_raw_mu);
  int fd = g_raw_fd.load();
  if (fd < 0 && g_raw_suspended) fd = g_raw_last_fd.load();
  if (fd < 0) return {};
  // Raw mode is derived from the modes saved when the program first switched it on, never from
  // what is on the terminal now: whatever another program left there (an editor that died in
  // raw mode, a shell's changes while we were stopped) must not become the modes we restore.
  termios t = g_saved_termios;
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(last_term_error("cannot enable raw mode"));
  g_raw_fd.store(fd);
  g_raw_suspended = false;
  return {};
}

std::expected<WindowSize, TermError> window_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(last_term_error("cannot read the window size"));
  return WindowSize{ws.ws_col, ws.ws_row};
}

std::expected<void, TermError> set_mode(Mode mode, bool on) {
  std::string_view bytes;
  switch (mode) {
    case Mode::kBracketedPaste: bytes = on ? seq::kBracketedPasteOn : seq::kBracketedPasteOff; break;
    case Mode::kMouseCapture: bytes = on ? seq::kMouseOn : seq::kMouseOff; break;
    case Mode::kKeyboardFlags: bytes = on ? seq::kPushKeyboardFlags : seq::kPopKeyboardFlags; break;
    case Mode::kAltScreen: bytes = on ? seq::kEnterAltScreen : seq::kLeaveAltScreen; break;
    case Mode::kCursorHidden: bytes = on ? seq::kHideCursor : seq::kShowCursor; break;
    case Mode::kFocusReport: bytes = on ? seq::kFocusOn : seq::kFocusOff; break;
    case Mode::kCount: return {};
  }
  auto r = write_all(g_out_fd.load(), bytes);
  // Recorded even when the write failed: the restore paths then undo a mode that may be on.
  note_mode(mode, on || !r);
  return r;
}

SuspendedModes suspend_terminal(bool include_mouse) {
  SuspendedModes s;
  s.keyboard_flags = mode_on(Mode::kKeyboardFlags);
  s.bracketed_paste = mode_on(Mode::kBracketedPaste);
  s.mouse_capture = include_mouse && mode_on(Mode::kMouseCapture);
  s.cursor_hidden = mode_on(Mode::kCursorHidden);
  s.raw = raw_mode_enabled();
  if (s.keyboard_flags) (void)set_mode(Mode::kKeyboardFlags, false);
  if (s.bracketed_paste) (void)set_mode(Mode::kBracketedPaste, false);
  (void)set_mode(Mode::kCursorHidden, false);
  if (s.raw) {
    std::lock_guard lock(g_raw_mu);
    if (disable_raw_mode_locked()) g_raw_suspended = true;
  }
  if (s.mouse_capture) (void)set_mode(Mode::kMouseCapture, false);
  return s;
}

void resume_terminal(const SuspendedModes& s) {
  if (s.mouse_capture) (void)set_mode(Mode::kMouseCapture, true);
  if (s.raw) (void)reapply_raw_mode();
  if (s.bracketed_paste) (void)set_mode(Mode::kBracketedPaste, true);
  if (s.keyboard_flags) (void)set_mode(Mode::kKeyboardFlags, true);
  if (s.cursor_hidden) (void)set_mode(Mode::kCursorHidden, true);
}

void note_mode(Mode mode, bool on) {
  std::lock_guard lock(g_modes_mu);
  g_modes[static_cast<std::size_t>(mode)].store(on);
  publish_restore_locked();
}

bool mode_on(Mode mode) { return g_modes[static_cast<std::size_t>(mode)].load(); }

std::string restore_sequence() {
  auto on = [](Mode m) { return g_modes[static_cast<std::size_t>(m)].load(); };
  std::string out;
  out += seq::kResetAttributes;
  out += seq::kShowCursor;
  // The keyboard flag stack is kept per screen, so it is popped before the screen is left.
  if (on(Mode::kKeyboardFlags)) out += seq::kPopKeyboardFlags;
  if (on(Mode::kBracketedPaste)) out += seq::kBracketedPasteOff;
  if (on(Mode::kMouseCapture)) out += seq::kMouseOff;
  if (on(Mode::kFocusReport)) out += seq::kFocusOff;
  if (on(Mode::kAltScreen)) out += seq::kLeaveAltScreen;
  // Resetting the scroll region moves the cursor home: save and restore it around that, on the
  // normal screen (leaving the alternate one restores a cursor saved at entry), so an inline
  // session's shell prompt continues where the UI ended.
  out +=
      "\x1b"
      "7";
  out += seq::kResetScrollRegion;
  out +=
      "\x1b"
      "8";
  out += seq::kShowCursor;
  return out;
}

void restore_terminal_from_signal() noexcept {
  const RestoreSlot& slot = g_slots[g_slot.load()];
  const int out = g_out_fd.load();
  if (slot.length > 0 && out >= 0) write_all_raw(out, slot.bytes.data(), slot.length);
  const int fd = g_raw_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_termios);
}

void restore_terminal() {
  const std::string bytes = restore_sequence();
  [[maybe_unused]] auto written = write_all(g_out_fd.load(), bytes);
  {
    std::lock_guard lock(g_modes_mu);
    for (auto& m : g_modes) m.store(false);
    publish_restore_locked();
  }
  [[maybe_unused]] auto raw = disable_raw_mode();
}

std::expected<void, TermError> install_crash_handlers() {
  static std::once_flag once;
  static std::expected<void, TermError> result;
  std::call_once(once, [] {
    {
      std::lock_guard lock(g_modes_mu);
      publish_restore_locked();
    }
    struct sigaction action {};
    action.sa_handler = on_crash_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signo : kCrashSignals) {
      if (::sigaction(signo, &action, nullptr) != 0) {
        result = std::unexpected(last_term_error("cannot install the crash handler"));
        return;
      }
    }
  });
  return result;
}

std::expected<void, TermError> watch_resize_signal() {
  auto r = platform::watch_signal(SIGWINCH);
  if (!r) return std::unexpected(TermError{r.error().to_string(), 0});
  return {};
}

void set_output_fd(int fd) { g_out_fd.store(fd); }
int output_fd() { return g_out_fd.load(); }

void Writer::write_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) buf_ += '\r';
    buf_ += text[i];
  }
}

std::expected<void, TermError> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
      continue;
    }
    return std::unexpected(last_term_error("cannot write to the terminal"));
  }
  return {};
}

std::expected<void, TermError> Writer::flush() {
  if (buf_.empty()) return {};
  if (fd_ < 0) {
    captured_ += buf_;
    buf_.clear();
    return {};
  }
  auto r = write_all(fd_, buf_);
  buf_.clear();
  return r;
}

}  // namespace tevra::term
