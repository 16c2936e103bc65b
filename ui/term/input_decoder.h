// Turns the bytes read from a terminal into events: UTF-8 characters, C0 controls, Alt as an ESC
// prefix, CSI and SS3 keys with modifiers, "~" keys, CSI u (progressive keyboard enhancement),
// bracketed pastes, SGR mouse reports, focus reports, cursor-position replies, and the terminal's
// operating-system-command replies (read whole and dropped). Used by the
// event stream's input thread; pure, so tests feed it bytes directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/event.h"

namespace tevra::term {

struct CursorReport {
  std::uint16_t column = 0;  // zero-based
  std::uint16_t row = 0;
};

class InputDecoder {
 public:
  // While set, "CSI row;col R" is read as a cursor-position reply; otherwise it is a key
  // (F3 with modifiers, as terminals send Shift+F3 in the same form). The first reply read
  // clears the flag.
  void set_expect_cursor_report(bool on) { expect_cursor_report_ = on; }

  // Decodes what `bytes` completes. An incomplete sequence waits for more bytes.
  void feed(std::string_view bytes);
  // Called when no byte arrived for a short wait: a pending lone ESC becomes the Esc key and
  // ESC "[" with nothing after it Alt+[. A paste in progress keeps waiting for its end.
  void flush_pending();
  // True while bytes are held that flush_pending() would resolve.
  bool has_pending() const;

  std::vector<Event> take_events();
  std::optional<CursorReport> take_cursor_report();

 private:
  // Parses what `buf_` holds as far as it goes, and drops what was parsed.
  void parse_all(bool final_flush);
  // Parses one item at the start of `view_`; returns bytes consumed, 0 when it needs more input.
  std::size_t parse_one(bool final_flush);
  std::size_t parse_escape(bool final_flush);
  std::size_t parse_csi(std::size_t start, bool alt);
  std::size_t parse_osc(bool final_flush);
  void emit_key(KeyEvent k);

  std::string buf_;
  std::string_view view_;  // what of `buf_` is still to parse, while parsing
  bool in_paste_ = false;
  std::string paste_;
  bool expect_cursor_report_ = false;
  std::vector<Event> events_;
  std::optional<CursorReport> report_;
};

// Decodes a whole byte string at once, flushing at the end (for tests and tools).
std::vector<Event> decode_all(std::string_view bytes);

}  // namespace tevra::term
