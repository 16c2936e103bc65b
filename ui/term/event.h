// Terminal input events: keys with modifiers and press/repeat/release, bracketed pastes, mouse
// buttons, drags and wheel, resizes and focus. Produced by the input decoder, consumed by the
// UI's key, paste and mouse handlers.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tevra::term {

using KeyModifiers = std::uint8_t;
namespace keymod {
inline constexpr KeyModifiers kNone = 0, kShift = 1, kAlt = 2, kControl = 4, kSuper = 8, kHyper = 16, kMeta = 32;
}  // namespace keymod

enum class KeyCode : std::uint8_t {
  kChar,
  kF,
  kBackspace,
  kEnter,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kTab,
  kBackTab,
  kDelete,
  kInsert,
  kEsc,
  kNull,
  kCapsLock,
  kKeypadBegin,
  kMenu,
  kModifier,
};

enum class KeyEventKind : std::uint8_t { kPress, kRepeat, kRelease };

struct KeyEvent {
  KeyCode code = KeyCode::kNull;
  char32_t ch = 0;     // kChar
  std::uint8_t f = 0;  // kF: 1..35
  KeyModifiers modifiers = keymod::kNone;
  KeyEventKind kind = KeyEventKind::kPress;

  static KeyEvent key(KeyCode c, KeyModifiers m = keymod::kNone) { return KeyEvent{c, 0, 0, m}; }
  static KeyEvent character(char32_t c, KeyModifiers m = keymod::kNone) { return KeyEvent{KeyCode::kChar, c, 0, m}; }
  static KeyEvent function(std::uint8_t n, KeyModifiers m = keymod::kNone) { return KeyEvent{KeyCode::kF, 0, n, m}; }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Small predicates over key events shared by the key maps.
// No modifier held.
inline bool no_modifiers(const KeyEvent& k) { return k.modifiers == keymod::kNone; }
// The character `c`, whatever the modifiers.
inline bool is_char(const KeyEvent& k, char32_t c) { return k.code == KeyCode::kChar && k.ch == c; }
// Ctrl+C (either case), other modifiers allowed.
inline bool is_ctrl_c(const KeyEvent& k) {
  return k.code == KeyCode::kChar && (k.ch == U'c' || k.ch == U'C') && (k.modifiers & keymod::kControl) != 0;
}
// A character that types itself into a text field: no Ctrl, Alt or Super, no C0 or C1 control.
inline bool is_printable(const KeyEvent& k) {
  if (k.code != KeyCode::kChar) return false;
  if ((k.modifiers & (keymod::kControl | keymod::kAlt | keymod::kSuper)) != 0) return false;
  return k.ch >= 0x20 && !(k.ch >= 0x7F && k.ch <= 0x9F);
}

enum class MouseButton : std::uint8_t { kLeft, kMiddle, kRight, kNone };
enum class MouseEventKind : std::uint8_t {
  kDown,
  kUp,
  kDrag,
  kMoved,
  kScrollUp,
  kScrollDown,
  kScrollLeft,
  kScrollRight
};

struct MouseEvent {
  MouseEventKind kind = MouseEventKind::kMoved;
  MouseButton button = MouseButton::kNone;
  std::uint16_t column = 0;  // zero-based
  std::uint16_t row = 0;
  KeyModifiers modifiers = keymod::kNone;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

struct ResizeEvent {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

struct FocusEvent {
  bool gained = false;
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

// A signal other than SIGWINCH that arrived through the self-pipe (SIGINT, SIGTERM, SIGHUP).
struct SignalEvent {
  int signo = 0;
  friend bool operator==(const SignalEvent&, const SignalEvent&) = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, ResizeEvent, FocusEvent, SignalEvent>;

// "Ctrl+Shift+Up", "Alt+a", "F3", "Paste(12)", "Mouse(Down Left 3,4)": for logs and tests.
std::string describe(const Event& e);

}  // namespace tevra::term
