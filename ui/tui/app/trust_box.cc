/*
 * Turns one key event into either an answer to the folder-trust question or a change to the box's
 * highlight, scroll offset or expansion, so a caller can feed keys in one at a time until an
 * answer comes back.
 */
#include "ui/tui/app/trust_box.h"

namespace tevra::tui::app {

std::optional<config::FolderTrustAnswer> trust_box_key(TrustBox& box, const term::KeyEvent& key, std::size_t page) {
  using config::FolderTrustAnswer;
  using term::KeyCode;
  if (key.kind == term::KeyEventKind::kRelease) return std::nullopt;
  if (term::is_ctrl_c(key)) return FolderTrustAnswer::kQuit;
  if (key.code == KeyCode::kChar && key.ch == U'o' && key.modifiers == term::keymod::kControl) {
    box.expanded = !box.expanded;
    box.scroll = 0;
    return std::nullopt;
  }
  // Both Ctrl shortcuts have to be tested above this line, which drops other modified keys:
  // Alt+Enter gives no answer.
  if (!term::no_modifiers(key)) return std::nullopt;
  const auto row_answer = [](std::size_t row) { return row == 0 ? FolderTrustAnswer::kTrust : FolderTrustAnswer::kDecline; };
  switch (key.code) {
    // Adding kTrustBoxOptions - 1 steps back without taking an unsigned 0 below zero: from row 0,
    // (0 + 2 - 1) % 2 gives 1.
    case KeyCode::kUp: box.cursor = (box.cursor + kTrustBoxOptions - 1) % kTrustBoxOptions; break;
    case KeyCode::kDown: box.cursor = (box.cursor + 1) % kTrustBoxOptions; break;
    case KeyCode::kPageUp: box.scroll = box.scroll > page ? box.scroll - page : 0; break;
    case KeyCode::kPageDown: box.scroll += page; break;
    case KeyCode::kEnter: return row_answer(box.cursor);
    case KeyCode::kEsc: return FolderTrustAnswer::kDecline;
    case KeyCode::kChar:
      if (key.ch == U'1' || key.ch == U'2') box.cursor = key.ch == U'1' ? 0 : 1;
      break;
    default: break;
  }
  return std::nullopt;
}

}  // namespace tevra::tui::app
