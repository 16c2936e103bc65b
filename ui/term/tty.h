// The terminal device itself: raw mode with save and restore, the window size, a buffered writer,
// and a record of the modes the program switched on so that teardown, a host's SIGTERM/SIGHUP or
// a crash signal can put the terminal back. Used by the terminal object and the UI entry.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ui/term/error.h"

namespace tevra::term {

// Raw mode on `fd`: no line input, echo, signals from keys or output processing. The first call
// saves the modes it replaces; calling it while on does nothing.
std::expected<void, TermError> enable_raw_mode(int fd = 0);
// Puts the saved modes back. Calling it while off does nothing.
std::expected<void, TermError> disable_raw_mode();
bool raw_mode_enabled();
// While raw mode is recorded on, or was switched off by suspend_terminal(): puts the modes saved
// when it was switched on back, then raw mode over them again, so that the modes restored at the
// end stay those from before the program. For when someone else had the terminal (a shell after
// the program was stopped and continued, an editor that may have died in raw mode).
std::expected<void, TermError> reapply_raw_mode();

struct WindowSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};
// The window size of the terminal on `fd`.
std::expected<WindowSize, TermError> window_size(int fd = 1);

// Modes whose undo the restore paths must write.
enum class Mode : std::uint8_t {
  kBracketedPaste,
  kMouseCapture,
  kKeyboardFlags,
  kAltScreen,
  kCursorHidden,
  kFocusReport,
  kCount
};
// Writes the sequence that switches `mode` on or off to the output descriptor and records it.
std::expected<void, TermError> set_mode(Mode mode, bool on);
// Records that `mode` is now on or off (the caller has written the sequence).
void note_mode(Mode mode, bool on);
bool mode_on(Mode mode);
// The bytes that undo every mode now on: show the cursor, pop the keyboard flags, paste and
// mouse reporting off, then leave the alternate screen (only when it was entered).
std::string restore_sequence();

// Writes restore_sequence() to the output descriptor and puts the saved terminal modes back.
// Async-signal-safe: only write(2) and tcsetattr(3) on data prepared in advance.
void restore_terminal_from_signal() noexcept;

// The normal teardown: writes restore_sequence(), records every mode as off and leaves raw
// mode. Each step's failure is ignored so the next still runs.
void restore_terminal();

// What suspend_terminal() switched off, for resume_terminal() to switch on again.
struct SuspendedModes {
  bool keyboard_flags = false;
  bool bracketed_paste = false;
  bool mouse_capture = false;
  bool cursor_hidden = false;
  bool raw = false;
};
// Hands the terminal to another program (an editor) on the same screen: keyboard flags popped,
// bracketed paste off, cursor shown, raw mode off and, with `include_mouse`, mouse capture off.
// The alternate screen is kept. Failures are ignored.
SuspendedModes suspend_terminal(bool include_mouse);
// Takes it back: mouse capture, raw mode (through reapply_raw_mode(), never from the modes the
// other program left), bracketed paste, keyboard flags, hidden cursor, as they were.
void resume_terminal(const SuspendedModes& modes);

// Crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): the handler restores the terminal and
// re-raises the signal with its default action. Idempotent.
std::expected<void, TermError> install_crash_handlers();
// SIGWINCH through the process's signal self-pipe.
std::expected<void, TermError> watch_resize_signal();

// The descriptor the restore paths write to (standard output by default).
void set_output_fd(int fd);
int output_fd();

// A buffered writer for a terminal descriptor. Raw mode switches output processing off, so
// write_text turns each "\n" into "\r\n" itself; write() sends bytes as they are.
class Writer {
 public:
  explicit Writer(int fd = 1) : fd_(fd) {}
  // A writer whose flushes collect in captured() instead of a descriptor (for tests).
  static Writer memory() { return Writer(-1); }

  void write(std::string_view bytes) { buf_.append(bytes); }
  void write_text(std::string_view text);
  std::expected<void, TermError> flush();
  // Bytes queued and not yet flushed.
  const std::string& pending() const { return buf_; }
  int fd() const { return fd_; }
  const std::string& captured() const { return captured_; }
  void clear_captured() { captured_.clear(); }

 private:
  int fd_;
  std::string buf_;
  std::string captured_;
};

// Writes all of `bytes` to `fd`, retrying after EINTR and waiting out EAGAIN.
std::expected<void, TermError> write_all(int fd, std::string_view bytes);

}  // namespace tevra::term
