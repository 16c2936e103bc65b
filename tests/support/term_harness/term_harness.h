// A terminal for tests: runs a program on a pseudo-terminal of a chosen size and environment and
// feeds its output to an in-memory terminal emulator that draws emoji clusters as terminals that
// cluster do (cluster_stand_ins.h), so tests can read the screen cell by cell,
// the scrollback and the raw byte stream, send keys and pastes, resize, answer or drop
// cursor-position queries, and compare the pty's terminal modes before and after.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/term_harness/cluster_stand_ins.h"

struct VTerm;
struct VTermScreen;

namespace tevra::testing {

struct HarnessColor {
  enum class Kind { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  std::uint8_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;
};

struct HarnessCell {
  std::string text;  // the grapheme, "" for an empty cell
  int width = 1;
  HarnessColor fg, bg;
  bool bold = false, italic = false, reverse = false, underline = false;
};

class PtyTerminal {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    // Extra "NAME=value" entries over a small fixed base (TERM=xterm-256color, PATH, HOME).
    std::vector<std::string> env;
    // Draw an emoji with a skin tone as its parts, four columns wide, as tmux 3.3 does.
    bool skin_tones_apart = false;
  };

  PtyTerminal();
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  // Opens the pty and starts the program on it. False (with error()) on failure.
  bool start(const Options& options);
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Reads what the program wrote for up to `timeout` (returns early once something was read and
  // the output went quiet for a moment).
  void pump(std::chrono::milliseconds timeout);
  // Pumps until `pred` holds or `timeout` passes; returns the last value of `pred`.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Waits for `pattern` to appear on the screen.
  bool wait_for(std::string_view pattern, std::chrono::milliseconds timeout);
  // Waits for `pattern` in the raw byte stream.
  bool wait_for_raw(std::string_view pattern, std::chrono::milliseconds timeout);

  // Sends bytes to the program as typed (CSI u keys and the like are written as given).
  void send(std::string_view bytes);
  // Sends `text` as a bracketed paste.
  void send_paste(std::string_view text);
  // Resizes the pty and the emulator together (the program gets SIGWINCH).
  void resize(std::uint16_t columns, std::uint16_t rows);
  // While false, the emulator's replies to cursor-position queries are dropped; other replies pass.
  void set_answer_cursor_queries(bool on) { answer_cursor_queries_ = on; }
  int dropped_cursor_queries() const { return dropped_cursor_queries_; }

  std::uint16_t columns() const { return columns_; }
  std::uint16_t rows() const { return rows_; }
  // Row `y` as text, trailing spaces removed.
  std::string row_text(int y) const;
  std::string screen_text() const;  // rows joined by "\n"
  HarnessCell cell(int y, int x) const;
  // Rows pushed off the top into the scrollback, oldest first, trailing spaces removed.
  const std::vector<std::string>& scrollback() const { return scrollback_; }
  std::pair<int, int> cursor() const;  // (row, column)
  bool cursor_visible() const { return cursor_visible_; }
  bool alt_screen() const { return alt_screen_; }
  bool mouse_reporting() const { return mouse_ != 0; }
  // Everything the program wrote.
  const std::string& raw() const { return raw_; }
  // The payloads (after "code;") of every OSC sequence with that number in the raw stream,
  // ended by BEL or ST; the emulator itself keeps no link and truncates split OSC strings.
  std::vector<std::string> osc_payloads(int code) const;
  // Net count of keyboard-flag pushes minus pops seen in the raw stream.
  int keyboard_flag_depth() const;
  // Whether the last bracketed-paste switch in the raw stream was "on".
  bool bracketed_paste_on() const;

  // The pty's terminal modes now, and as they were before the program started.
  termios modes_now() const;
  const termios& modes_before() const { return modes_before_; }
  static bool same_modes(const termios& a, const termios& b);

  // Waits for the program to end; its wait status, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_program(int signo);

 private:
  static int on_sb_pushline(int cols, const void* cells, void* user);
  static int on_settermprop(int prop, const void* val, void* user);
  static void on_output(const char* s, std::size_t len, void* user);
  void feed(std::string_view bytes);
  void write_to_emulator(std::string_view bytes);
  void read_output(std::chrono::milliseconds timeout);

  int master_ = -1;
  int slave_ = -1;  // kept open to read the modes
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string error_;
  std::uint16_t columns_ = 80, rows_ = 24;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::vector<std::string> scrollback_;
  std::string raw_;
  std::string reply_pending_;
  std::string utf8_carry_;  // the start of a character whose last bytes have not been read yet
  ClusterStandIns stand_ins_;
  bool answer_cursor_queries_ = true;
  int dropped_cursor_queries_ = 0;
  bool cursor_visible_ = true;
  bool alt_screen_ = false;
  int mouse_ = 0;
  termios modes_before_{};
};

}  // namespace tevra::testing
