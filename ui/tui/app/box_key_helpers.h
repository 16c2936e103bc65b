// Small tests of a key press that the boxes' key maps share: a key or a letter with no modifier,
// Ctrl+C without Alt, and a highlight that wraps around a list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/term/event.h"

namespace tevra::tui::app {

inline bool is_key(const term::KeyEvent& k, term::KeyCode code) { return k.code == code && term::no_modifiers(k); }
inline bool is_letter(const term::KeyEvent& k, char32_t c) { return term::is_char(k, c) && term::no_modifiers(k); }
// Ctrl+C with Alt not held.
inline bool is_ctrl_c_without_alt(const term::KeyEvent& k) {
  return term::is_ctrl_c(k) && (k.modifiers & term::keymod::kAlt) == 0;
}

// `current` moved by `delta` rows in a list of `n`, wrapping at both ends.
inline std::size_t wrap_step(std::size_t current, std::int32_t delta, std::size_t n) {
  if (n == 0) return 0;
  const auto size = static_cast<std::int64_t>(n);
  const std::int64_t next = (static_cast<std::int64_t>(current % n) + delta) % size;
  return static_cast<std::size_t>(next < 0 ? next + size : next);
}

}  // namespace tevra::tui::app
