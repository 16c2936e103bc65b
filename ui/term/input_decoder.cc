/*
 * Cuts a stream of terminal bytes into events, and prints an event as a short text. feed() appends
 * to buf_, and parse_all() calls parse_one() on what is left until it returns 0, meaning the item
 * in front needs more bytes. Items led by ESC go on to parse_escape(), which picks parse_csi() or
 * parse_osc() by the second byte. Keys end in emit_key(), while mouse, paste and focus events go
 * straight to events_. Two flags carry over between items: in_paste_ sends bytes to paste_, and
 * expect_cursor_report_ changes how a CSI sequence ending in "R" is read.
 */
#include "ui/term/input_decoder.h"

#include <charconv>

#include <fmt/format.h>

#include "core/base/utf8.h"

namespace tevra::term {

namespace {

// parse_one() also relies on its length of 6 bytes: up to 5 bytes are held back in a paste, as
// they may be the marker's start.
constexpr std::string_view kPasteEnd = "\x1b[201~";
// The longest operating-system command read whole: a clipboard reply may be large.
constexpr std::size_t kOscLimit = 1 << 20;

// One field between semicolons. `present` tells a missing number from a typed 0, so that
// param_or() can put the default in place of the first only.
struct Param {
  unsigned value = 0;
  bool present = false;
  std::vector<unsigned> sub;  // values after ':'
};

// Splits at ';' and then at ':', so "97:65;2" gives {97, sub {65}} and {2}. Empty fields keep
// their place: ";5" gives an absent parameter and then 5, so the indexes used by the callers stay
// right. An empty string gives no parameters at all.
std::vector<Param> split_params(std::string_view s) {
  std::vector<Param> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = s.find(';', start);
    std::string_view piece = s.substr(start, semi == s.npos ? s.npos : semi - start);
    Param p;
    std::size_t i = 0;
    bool first = true;
    // The test is <= so that an empty piece still runs once and yields an absent parameter, and so
    // that a colon at the very end adds a 0 to `sub`.
    while (i <= piece.size()) {
      const std::size_t colon = piece.find(':', i);
      std::string_view num = piece.substr(i, colon == piece.npos ? piece.npos : colon - i);
      unsigned v = 0;
      // A number too large for unsigned makes from_chars report an error, and so counts as absent,
      // like an empty one.
      const bool ok = !num.empty() && std::from_chars(num.data(), num.data() + num.size(), v).ec == std::errc{};
      if (first) {
        p.value = ok ? v : 0;
        p.present = ok;
        first = false;
      } else {
        p.sub.push_back(ok ? v : 0);
      }
      if (colon == piece.npos) break;
      i = colon + 1;
    }
    out.push_back(std::move(p));
    if (semi == s.npos) break;
    start = semi + 1;
  }
  return out;
}

// The default serves both an index past the end and an empty field; a 0 that was sent is returned
// as 0.
unsigned param_or(const std::vector<Param>& ps, std::size_t i, unsigned def) {
  return i < ps.size() && ps[i].present ? ps[i].value : def;
}

// The modifier parameter is 1 + the bit set; its sub-parameter is the event kind.
void apply_modifier_param(const std::vector<Param>& ps, std::size_t i, KeyEvent& k) {
  if (i >= ps.size()) return;
  const unsigned m = ps[i].present ? ps[i].value : 1;
  // For example 5 gives bits 4, which is Ctrl, and 2 gives bits 1, which is Shift. A sent 0 is
  // held at no bits, since subtracting 1 from an unsigned 0 would wrap and set every modifier.
  const unsigned bits = m > 0 ? m - 1 : 0;
  if (bits & 1) k.modifiers |= keymod::kShift;
  if (bits & 2) k.modifiers |= keymod::kAlt;
  if (bits & 4) k.modifiers |= keymod::kControl;
  if (bits & 8) k.modifiers |= keymod::kSuper;
  if (bits & 16) k.modifiers |= keymod::kHyper;
  if (bits & 32) k.modifiers |= keymod::kMeta;
  // In "1:3" the value 1 means no modifiers and the 3 makes the event a release. Other kinds leave
  // k.kind as it was.
  if (!ps[i].sub.empty()) {
    if (ps[i].sub[0] == 2) k.kind = KeyEventKind::kRepeat;
    if (ps[i].sub[0] == 3) k.kind = KeyEventKind::kRelease;
  }
}

// A C0 control byte or DEL as a key.
KeyEvent control_key(unsigned char b) {
  // These bytes have keys of their own and must be picked out before the letter range below: 0x0D
  // would otherwise come out as Ctrl+m and 0x09 as Ctrl+i.
  switch (b) {
    case 0x0D: return KeyEvent::key(KeyCode::kEnter);
    case 0x09: return KeyEvent::key(KeyCode::kTab);
    case 0x7F: return KeyEvent::key(KeyCode::kBackspace);
    case 0x1B: return KeyEvent::key(KeyCode::kEsc);
    case 0x00: return KeyEvent::character(U' ', keymod::kControl);
    default: break;
  }
  // 0x08 gives 'a' + 7, so Ctrl+h. The range ends at 0x1A; 0x1B was handled above, which leaves
  // 0x1C to 0x1F for the last line. Callers pass only bytes below 0x20 or 0x7F.
  if (b >= 0x01 && b <= 0x1A) return KeyEvent::character(static_cast<char32_t>('a' + b - 1), keymod::kControl);
  // 0x1C..0x1F: Ctrl+4..Ctrl+7 on most keyboards.
  return KeyEvent::character(static_cast<char32_t>('4' + b - 0x1C), keymod::kControl);
}

// Plain text carries no modifier, so Shift is inferred from the capital, and only for ASCII: 'Z'
// is reported as Shift+Z, 'É' without Shift.
KeyEvent char_key(char32_t c) {
  KeyEvent k = KeyEvent::character(c);
  if (c >= U'A' && c <= U'Z') k.modifiers |= keymod::kShift;
  return k;
}

// How many bytes the UTF-8 sequence led by `b` needs (1 for an invalid lead).
std::size_t utf8_need(unsigned char b) {
  // Continuation bytes (0x80 to 0xBF) and the leads 0xC0 and 0xC1, which could only start overlong
  // forms, need no waiting: they are decoded alone.
  if (b < 0xC2) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 1;
}

// Gives the codes that name a key rather than a character. No value means that csi_u_key() goes on
// to its own ranges, not that the code is invalid.
std::optional<KeyCode> csi_u_functional(unsigned code) {
  switch (code) {
    case 9: return KeyCode::kTab;
    case 13: return KeyCode::kEnter;
    case 27: return KeyCode::kEsc;
    case 127: return KeyCode::kBackspace;
    case 57358: return KeyCode::kCapsLock;
    case 57363: return KeyCode::kMenu;
    case 57399:
    case 57400:
    case 57401:
    case 57402:
    case 57403:
    case 57404:
    case 57405:
    case 57406:
    case 57407:
    // Left to csi_u_key(), which turns them into the characters '0' to '9'.
    case 57408: return std::nullopt;  // keypad digits
    case 57414: return KeyCode::kEnter;
    case 57417: return KeyCode::kLeft;
    case 57418: return KeyCode::kRight;
    case 57419: return KeyCode::kUp;
    case 57420: return KeyCode::kDown;
    case 57421: return KeyCode::kPageUp;
    case 57422: return KeyCode::kPageDown;
    case 57423: return KeyCode::kHome;
    case 57424: return KeyCode::kEnd;
    case 57425: return KeyCode::kInsert;
    case 57426: return KeyCode::kDelete;
    case 57427: return KeyCode::kKeypadBegin;
    default: break;
  }
  if (code >= 57441 && code <= 57452) return KeyCode::kModifier;
  return std::nullopt;
}

// The key a CSI-u (or modifyOtherKeys) code stands for; false for codes that are no key.
bool csi_u_key(unsigned code, KeyEvent& k) {
  // This lookup has to come first. 127 and the codes above 57357 also fit the wide character range
  // further down, and 9, 13 and 27 the control range. Each branch replaces the whole of k, so
  // callers add modifiers only afterwards.
  if (auto fk = csi_u_functional(code)) {
    k = KeyEvent::key(*fk);
  } else if (code >= 57376 && code <= 57398) {
    // 57376 gives F13 and 57398, the last of the range, F35.
    k = KeyEvent::function(static_cast<std::uint8_t>(code - 57376 + 13));
  } else if (code >= 57399 && code <= 57408) {
    k = KeyEvent::character(static_cast<char32_t>('0' + code - 57399));
  } else if (code < 0x110000 && code >= 0x20) {
    k = KeyEvent::character(static_cast<char32_t>(code));
  } else if (code > 0 && code < 0x20) {
    // A control code becomes the key its byte would have been: code 1 gives Ctrl+a.
    k = control_key(static_cast<unsigned char>(code));
  } else {
    return false;
  }
  return true;
}

// A letter reported with Shift is the capital typed.
void shift_letter(KeyEvent& k) {
  // Must run after the modifiers are applied, since it looks at Shift. It brings reports of the
  // form "97;2" in line with plain text, where 'A' arrives as a capital with Shift.
  if (k.code == KeyCode::kChar && (k.modifiers & keymod::kShift) && k.ch >= U'a' && k.ch <= U'z') {
    k.ch = static_cast<char32_t>(k.ch - 'a' + 'A');
  }
}

}  // namespace

// The common exit for keys, so the Tab rule holds for each form that reaches it. Shift stays set,
// which makes the result the same as for the legacy CSI Z: both read "Shift+BackTab".
void InputDecoder::emit_key(KeyEvent k) {
  // Shift+Tab arrives as Tab with Shift in the keyboard-enhancement form.
  if (k.code == KeyCode::kTab && (k.modifiers & keymod::kShift)) k.code = KeyCode::kBackTab;
  events_.emplace_back(k);
}

void InputDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  parse_all(false);
}

void InputDecoder::flush_pending() { parse_all(true); }

void InputDecoder::parse_all(bool final_flush) {
  // What is parsed is dropped once at the end: a long burst of keys read at once costs each key
  // its own bytes, not a move of all the bytes behind it.
  std::size_t done = 0;
  // view_ is set anew on each turn, so the parse functions can count from index 0 and return
  // lengths relative to it. They must not change buf_, because view_ points into it.
  while (done < buf_.size()) {
    view_ = std::string_view(buf_).substr(done);
    const std::size_t n = parse_one(final_flush);
    // Zero stops the loop with the unfinished item still in buf_; the next feed() appends to it
    // and parses it again from its first byte.
    if (n == 0) break;
    done += n;
  }
  // Cleared before the erase, which would leave it pointing at moved bytes.
  view_ = {};
  buf_.erase(0, done);
}

// The tail held back in a paste does not count, because a pause does not end a paste.
bool InputDecoder::has_pending() const { return !buf_.empty() && !in_paste_; }

std::vector<Event> InputDecoder::take_events() {
  std::vector<Event> out;
  // The swap leaves events_ empty, so an event is handed out once.
  out.swap(events_);
  return out;
}

// Hands a reply out once; a second call gives nothing until another reply is read. The reply is
// kept apart from events_, so the keys typed around it are not disturbed.
std::optional<CursorReport> InputDecoder::take_cursor_report() {
  auto r = report_;
  report_.reset();
  return r;
}

std::size_t InputDecoder::parse_one(bool final_flush) {
  if (in_paste_) {
    // The end marker is looked for before anything else, so escape sequences and control bytes
    // inside a paste stay text and never become keys.
    const std::size_t end = view_.find(kPasteEnd);
    if (end != std::string::npos) {
      paste_.append(view_.substr(0, end));
      events_.emplace_back(PasteEvent{std::move(paste_)});
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // paste appends to it.
      paste_.clear();
      in_paste_ = false;
      return end + kPasteEnd.size();
    }
    // Keep a tail that may be the start of the end marker.
    const std::size_t keep = std::min(view_.size(), kPasteEnd.size() - 1);
    // With "abc", ESC, "[2" in view, 6 bytes, 5 are kept and only "a" moves to paste_. If the next
    // read brings "01~", the marker is found whole at index 2 of what was kept.
    const std::size_t take = view_.size() - keep;
    paste_.append(view_.substr(0, take));
    return take;  // 0 when only a possible marker prefix is left
  }
  // view_ is not empty here, as parse_all() calls only while bytes are left.
  const auto b = static_cast<unsigned char>(view_[0]);
  if (b == 0x1B) return parse_escape(final_flush);
  if (b < 0x20 || b == 0x7F) {
    emit_key(control_key(b));
    return 1;
  }
  // A three-byte character of which two bytes have come waits for the third. If a byte in the wait
  // is no continuation byte, or on a flush, it is decoded at once and can come out as the
  // replacement character.
  const std::size_t need = utf8_need(b);
  if (view_.size() < need && !final_flush) {
    // Wait for the rest of the character unless the bytes so far cannot start one.
    bool plausible = true;
    for (std::size_t i = 1; i < view_.size(); ++i)
      if ((static_cast<unsigned char>(view_[i]) & 0xC0) != 0x80) plausible = false;
    if (plausible) return 0;
  }
  const base::Utf8Step step = base::utf8_decode_at(view_, 0);
  emit_key(char_key(step.valid ? step.scalar : base::kReplacementChar));
  return step.length;
}

std::size_t InputDecoder::parse_escape(bool final_flush) {
  // A lone ESC may be the Esc key or the start of a sequence; only the flush after a pause decides
  // for the key.
  if (view_.size() == 1) {
    if (!final_flush) return 0;
    emit_key(KeyEvent::key(KeyCode::kEsc));
    return 1;
  }
  const char next = view_[1];
  if (next == '[') {
    if (view_.size() == 2) {
      if (!final_flush) return 0;
      emit_key(KeyEvent::character(U'[', keymod::kAlt));
      return 2;
    }
    // At least three bytes are present here, as parse_csi() requires.
    return parse_csi(0, false);
  }
  if (next == ']') return parse_osc(final_flush);
  if (next == 'O') {
    if (view_.size() == 2) {
      if (!final_flush) return 0;
      // Shift is added by hand to match what char_key() gives for a capital, since this O does not
      // go through it.
      emit_key(KeyEvent::character(U'O', static_cast<KeyModifiers>(keymod::kAlt | keymod::kShift)));
      return 2;
    }
    KeyEvent k;
    switch (view_[2]) {
      case 'A': k = KeyEvent::key(KeyCode::kUp); break;
      case 'B': k = KeyEvent::key(KeyCode::kDown); break;
      case 'C': k = KeyEvent::key(KeyCode::kRight); break;
      case 'D': k = KeyEvent::key(KeyCode::kLeft); break;
      case 'H': k = KeyEvent::key(KeyCode::kHome); break;
      case 'F': k = KeyEvent::key(KeyCode::kEnd); break;
      case 'M': k = KeyEvent::key(KeyCode::kEnter); break;
      case 'P': k = KeyEvent::function(1); break;
      case 'Q': k = KeyEvent::function(2); break;
      case 'R': k = KeyEvent::function(3); break;
      case 'S': k = KeyEvent::function(4); break;
      // All three bytes are consumed, so the last one does not turn up as a typed letter.
      default: return 3;  // an SS3 key we do not know: dropped whole
    }
    emit_key(k);
    return 3;
  }
  if (next == 0x1B) {
    // ESC ESC "[": the Alt form some terminals use for cursor keys.
    if (view_.size() >= 3 && view_[2] == '[') {
      // Waits for a fourth byte, as parse_csi() reads the one after "[". On a flush the code falls
      // through instead: the first ESC becomes Esc, and the next turn of the loop reads the other
      // two bytes as Alt+[.
      if (view_.size() == 3 && !final_flush) return 0;
      if (view_.size() > 3) return parse_csi(1, true);
    }
    emit_key(KeyEvent::key(KeyCode::kEsc));
    // Only one byte is consumed; the second ESC starts the next item.
    return 1;
  }
  // Alt as an ESC prefix on one character or control byte.
  const auto c = static_cast<unsigned char>(next);
  if (c < 0x20 || c == 0x7F) {
    KeyEvent k = control_key(c);
    k.modifiers |= keymod::kAlt;
    emit_key(k);
    return 2;
  }
  // The ESC counts for one byte on top of the character. A capital gets Shift from char_key() and
  // then Alt, so ESC "A" is Alt+Shift+A.
  const std::size_t need = utf8_need(c);
  if (view_.size() < 1 + need && !final_flush) return 0;
  const base::Utf8Step step = base::utf8_decode_at(view_, 1);
  KeyEvent k = char_key(step.valid ? step.scalar : base::kReplacementChar);
  k.modifiers |= keymod::kAlt;
  emit_key(k);
  return 1 + step.length;
}

std::size_t InputDecoder::parse_osc(bool final_flush) {
  // ESC "]" ... ended by BEL or by ST (ESC "\"): a terminal's reply (a colour, a title, the
  // clipboard), one sequence and no keys; its BEL is no Ctrl+G. CAN and SUB abort it.
  for (std::size_t i = 2; i < view_.size(); ++i) {
    const auto c = static_cast<unsigned char>(view_[i]);
    if (c == 0x07 || c == 0x18 || c == 0x1A) return i + 1;
    if (c != 0x1B) continue;
    // An ESC as the last byte may be the first half of ST, so the sequence is left unfinished
    // until the next byte tells.
    if (i + 1 >= view_.size()) break;
    // An ESC that starts something else cuts the reply short: what came before it goes.
    return view_[i + 1] == '\\' ? i + 2 : i;
  }
  if (view_.size() > kOscLimit) return view_.size();  // no reply runs on that long: garbage, dropped
  if (!final_flush) return 0;
  // Nothing ended it, and nothing more came: the user's Alt+], and what was typed after it.
  emit_key(KeyEvent::character(U']', keymod::kAlt));
  // Only ESC and "]" are consumed, so the bytes after them are parsed again as ordinary input: ESC
  // "]x" gives Alt+] and x.
  return 2;
}

// Needs at least one byte after the "[", which both calls in parse_escape() make sure of. `start`
// is 1 for the ESC ESC "[" form, and `alt` then adds Alt to whichever key is found. Lengths
// returned count from the start of view_, so the extra ESC is consumed too.
std::size_t InputDecoder::parse_csi(std::size_t start, bool alt) {
  // view_[start] is ESC, view_[start + 1] is '['.
  const std::size_t body = start + 2;
  if (view_[body] == 'M') {
    // Legacy X10 mouse report: three more bytes; we ask for SGR reports, so it is dropped.
    if (view_.size() < body + 4) return 0;
    return body + 4;
  }
  std::size_t i = body;
  while (i < view_.size()) {
    const auto c = static_cast<unsigned char>(view_[i]);
    // The first byte from 0x40 to 0x7E ends the sequence; digits, ';', ':' and '<' all lie below
    // that range.
    if (c >= 0x40 && c <= 0x7E) break;
    // The offending byte itself is not consumed. With ESC "[1" followed by ESC "[A", i is 3, and
    // the second ESC starts a new item that reads as Up.
    if (c < 0x20 || c > 0x7E) return i;  // malformed: drop what came before this byte
    ++i;
  }
  if (i >= view_.size()) {
    // Unfinished. A sequence that runs on far too long is garbage: drop it.
    return view_.size() - start > 64 ? view_.size() : 0;
  }
  const char final_byte = view_[i];
  const std::size_t consumed = i + 1;
  std::string_view params(view_.data() + body, i - body);

  // Has to come before the check for private parameters, which would drop anything starting with
  // '<'. In "<65;10;5M" the code 65 is 64 + 1, a wheel step down, and the position is column 9,
  // row 4.
  if (!params.empty() && params[0] == '<' && (final_byte == 'M' || final_byte == 'm')) {
    const auto ps = split_params(params.substr(1));
    const unsigned code = param_or(ps, 0, 0);
    MouseEvent m;
    // Reported positions start at 1, events at 0. A reported 0 stays 0 rather than wrapping
    // around.
    m.column = static_cast<std::uint16_t>(param_or(ps, 1, 1) > 0 ? param_or(ps, 1, 1) - 1 : 0);
    m.row = static_cast<std::uint16_t>(param_or(ps, 2, 1) > 0 ? param_or(ps, 2, 1) - 1 : 0);
    if (code & 4) m.modifiers |= keymod::kShift;
    if (code & 8) m.modifiers |= keymod::kAlt;
    if (code & 16) m.modifiers |= keymod::kControl;
    // The low two bits are a button, or the wheel direction when bit 64 is set; the value 3 means
    // no button. The mask also keeps the index into `wheel` within its four entries.
    const unsigned button = code & 3;
    m.button = button == 0   ? MouseButton::kLeft
               : button == 1 ? MouseButton::kMiddle
               : button == 2 ? MouseButton::kRight
                             : MouseButton::kNone;
    if (code & 64) {
      static constexpr MouseEventKind wheel[] = {MouseEventKind::kScrollUp, MouseEventKind::kScrollDown,
                                                 MouseEventKind::kScrollLeft, MouseEventKind::kScrollRight};
      m.kind = wheel[button];
      m.button = MouseButton::kNone;
    } else if (code & 32) {
      // 35 is 32 + 3, movement with no button held; 32 alone is a drag with the left button.
      m.kind = button == 3 ? MouseEventKind::kMoved : MouseEventKind::kDrag;
    } else {
      // Press and release share the same code and differ only in the case of the final letter.
      m.kind = final_byte == 'M' ? MouseEventKind::kDown : MouseEventKind::kUp;
    }
    events_.emplace_back(m);
    return consumed;
  }
  // Private parameters other than mouse reports (replies to queries) are not keys.
  if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=' || params[0] == '<')) {
    return consumed;
  }
  const auto ps = split_params(params);
  KeyEvent k;
  // Set k before calling it: the modifiers are added to k, and k is then queued. In "1;5C" the
  // modifier is at index 1, after a leading 1 that is not used. Without parameters, as in "[C",
  // nothing is added.
  auto finish = [&](std::size_t mod_index) {
    apply_modifier_param(ps, mod_index, k);
    if (alt) k.modifiers |= keymod::kAlt;
    emit_key(k);
    return consumed;
  };
  switch (final_byte) {
    case 'A': k = KeyEvent::key(KeyCode::kUp); return finish(1);
    case 'B': k = KeyEvent::key(KeyCode::kDown); return finish(1);
    case 'C': k = KeyEvent::key(KeyCode::kRight); return finish(1);
    case 'D': k = KeyEvent::key(KeyCode::kLeft); return finish(1);
    case 'H': k = KeyEvent::key(KeyCode::kHome); return finish(1);
    case 'F': k = KeyEvent::key(KeyCode::kEnd); return finish(1);
    case 'E': k = KeyEvent::key(KeyCode::kKeypadBegin); return finish(1);
    case 'P': k = KeyEvent::function(1); return finish(1);
    case 'Q': k = KeyEvent::function(2); return finish(1);
    case 'S': k = KeyEvent::function(4); return finish(1);
    case 'R':
      // A reply has exactly two parameters, so a bare "[R" is F3 even while a reply is expected.
      if (expect_cursor_report_ && ps.size() == 2) {
        const unsigned row = param_or(ps, 0, 1), col = param_or(ps, 1, 1);
        // The row comes first on the wire but the column first in the struct, hence the crossed
        // order: "20;5R" gives column 4, row 19.
        report_ = CursorReport{static_cast<std::uint16_t>(col > 0 ? col - 1 : 0),
                               static_cast<std::uint16_t>(row > 0 ? row - 1 : 0)};
        // One reply per query: a later one in the same read is Shift+F3 again.
        expect_cursor_report_ = false;
        return consumed;
      }
      k = KeyEvent::function(3);
      return finish(1);
    // The sequence itself means Shift+Tab, so Shift is set here; finish() only adds modifiers and
    // does not clear it.
    case 'Z': k = KeyEvent::key(KeyCode::kBackTab, keymod::kShift); return finish(1);
    case 'I': events_.emplace_back(FocusEvent{true}); return consumed;
    case 'O': events_.emplace_back(FocusEvent{false}); return consumed;
    case '~': {
      const unsigned n = param_or(ps, 0, 0);
      // Asking for three parameters sends a bare "27~" on to the switch below, where it matches
      // nothing and is dropped.
      if (n == 27 && ps.size() >= 3) {
        // xterm's modifyOtherKeys form (also tmux's extended keys): CSI 27 ; modifier ; code ~.
        if (!csi_u_key(param_or(ps, 2, 0), k)) return consumed;
        // After csi_u_key(), which overwrites k, and before shift_letter(), which needs the Shift
        // bit: "27;2;97~" becomes 'a', then Shift, then 'A'.
        apply_modifier_param(ps, 1, k);
        shift_letter(k);
        if (alt) k.modifiers |= keymod::kAlt;
        emit_key(k);
        return consumed;
      }
      if (n == 200) {
        // From the next turn of the loop parse_one() collects bytes into paste_ until the end
        // marker. The event is queued only then.
        in_paste_ = true;
        paste_.clear();
        return consumed;
      }
      // The function key numbers have gaps at 16, 22, 27 and 30, so each run subtracts one more
      // than the run before: 15 - 10 is F5, 17 - 11 is F6, 24 - 12 is F12, 34 - 14 is F20.
      switch (n) {
        case 1:
        case 7: k = KeyEvent::key(KeyCode::kHome); break;
        case 2: k = KeyEvent::key(KeyCode::kInsert); break;
        case 3: k = KeyEvent::key(KeyCode::kDelete); break;
        case 4:
        case 8: k = KeyEvent::key(KeyCode::kEnd); break;
        case 5: k = KeyEvent::key(KeyCode::kPageUp); break;
        case 6: k = KeyEvent::key(KeyCode::kPageDown); break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: k = KeyEvent::function(static_cast<std::uint8_t>(n - 10)); break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: k = KeyEvent::function(static_cast<std::uint8_t>(n - 11)); break;
        case 23:
        case 24:
        case 25:
        case 26: k = KeyEvent::function(static_cast<std::uint8_t>(n - 12)); break;
        case 28:
        case 29: k = KeyEvent::function(static_cast<std::uint8_t>(n - 13)); break;
        case 31:
        case 32:
        case 33:
        case 34: k = KeyEvent::function(static_cast<std::uint8_t>(n - 14)); break;
        default: return consumed;
      }
      return finish(1);
    }
    case 'u': {
      // A missing code reads as 0, which csi_u_key() refuses, so a bare "[u" is consumed without
      // an event.
      if (!csi_u_key(param_or(ps, 0, 0), k)) return consumed;
      apply_modifier_param(ps, 1, k);
      // With Shift the reported shifted key is the character typed.
      if (k.code == KeyCode::kChar && (k.modifiers & keymod::kShift) && !ps.empty() && !ps[0].sub.empty() &&
          ps[0].sub[0] != 0) {
        // "59:58;2u" gives ':' for Shift and ';', which shift_letter() could not work out, as it
        // knows only a to z. A 0 here stands for an empty field, and then the letter rule applies.
        k.ch = static_cast<char32_t>(ps[0].sub[0]);
      } else {
        shift_letter(k);
      }
      if (alt) k.modifiers |= keymod::kAlt;
      emit_key(k);
      return consumed;
    }
    default: return consumed;  // a sequence we do not read
  }
}

// The flush settles a trailing ESC as the Esc key. A paste without its end marker gives no event,
// since its text goes away with the decoder.
std::vector<Event> decode_all(std::string_view bytes) {
  InputDecoder d;
  d.feed(bytes);
  d.flush_pending();
  return d.take_events();
}

namespace {

// The order is fixed by the code and not by the bit values, so equal modifier sets always print
// alike and can be compared as strings.
std::string mods_prefix(KeyModifiers m) {
  std::string s;
  if (m & keymod::kControl) s += "Ctrl+";
  if (m & keymod::kAlt) s += "Alt+";
  if (m & keymod::kShift) s += "Shift+";
  if (m & keymod::kSuper) s += "Super+";
  if (m & keymod::kHyper) s += "Hyper+";
  if (m & keymod::kMeta) s += "Meta+";
  return s;
}

// Characters and function keys are named by describe() before it gets here; a code not listed
// prints as "?".
const char* key_name(KeyCode c) {
  switch (c) {
    case KeyCode::kBackspace: return "Backspace";
    case KeyCode::kEnter: return "Enter";
    case KeyCode::kLeft: return "Left";
    case KeyCode::kRight: return "Right";
    case KeyCode::kUp: return "Up";
    case KeyCode::kDown: return "Down";
    case KeyCode::kHome: return "Home";
    case KeyCode::kEnd: return "End";
    case KeyCode::kPageUp: return "PageUp";
    case KeyCode::kPageDown: return "PageDown";
    case KeyCode::kTab: return "Tab";
    case KeyCode::kBackTab: return "BackTab";
    case KeyCode::kDelete: return "Delete";
    case KeyCode::kInsert: return "Insert";
    case KeyCode::kEsc: return "Esc";
    case KeyCode::kNull: return "Null";
    case KeyCode::kCapsLock: return "CapsLock";
    case KeyCode::kKeypadBegin: return "KeypadBegin";
    case KeyCode::kMenu: return "Menu";
    case KeyCode::kModifier: return "Modifier";
    default: return "?";
  }
}

const char* mouse_kind_name(MouseEventKind k) {
  // With no default case, a compiler can warn when a new kind is not listed; the return after the
  // switch covers values outside the enum.
  switch (k) {
    case MouseEventKind::kDown: return "Down";
    case MouseEventKind::kUp: return "Up";
    case MouseEventKind::kDrag: return "Drag";
    case MouseEventKind::kMoved: return "Moved";
    case MouseEventKind::kScrollUp: return "ScrollUp";
    case MouseEventKind::kScrollDown: return "ScrollDown";
    case MouseEventKind::kScrollLeft: return "ScrollLeft";
    case MouseEventKind::kScrollRight: return "ScrollRight";
  }
  return "?";
}

}  // namespace

std::string describe(const Event& e) {
  // std::visit needs a call operator for each type Event can hold, so a new event type does not
  // compile until it is given one here.
  struct V {
    std::string operator()(const KeyEvent& k) const {
      std::string s = mods_prefix(k.modifiers);
      if (k.code == KeyCode::kChar) {
        base::utf8_append(s, k.ch);
      } else if (k.code == KeyCode::kF) {
        s += fmt::format("F{}", k.f);
      } else {
        s += key_name(k.code);
      }
      if (k.kind == KeyEventKind::kRepeat) s += "(repeat)";
      if (k.kind == KeyEventKind::kRelease) s += "(release)";
      return s;
    }
    std::string operator()(const MouseEvent& m) const {
      // Indexed by the numeric value of the button, so the names must stay in the order of the
      // MouseButton enumerators.
      static constexpr const char* buttons[] = {"Left", "Middle", "Right", "None"};
      return fmt::format("Mouse({}{} {} {},{})", mods_prefix(m.modifiers), mouse_kind_name(m.kind),
                         buttons[static_cast<int>(m.button)], m.column, m.row);
    }
    // Prints the length in bytes, not the text, so a long paste or one with control bytes stays
    // readable.
    std::string operator()(const PasteEvent& p) const { return fmt::format("Paste({})", p.text.size()); }
    std::string operator()(const ResizeEvent& r) const { return fmt::format("Resize({}x{})", r.columns, r.rows); }
    std::string operator()(const FocusEvent& f) const { return f.gained ? "FocusGained" : "FocusLost"; }
    std::string operator()(const SignalEvent& s) const { return fmt::format("Signal({})", s.signo); }
  };
  return std::visit(V{}, e);
}

}  // namespace tevra::term
