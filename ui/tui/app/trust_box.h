// The folder-trust box that an interactive start shows on the terminal before anything of the
// project takes effect: what it holds and its keys. The start screen in ui/tui draws it and runs
// it; the interactive start road asks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/config/folder_trust.h"
#include "ui/term/event.h"

namespace tevra::tui::app {

struct TrustBox {
  config::FolderTrustQuestion question;
  // 0: trust, 1: decline. Declining is highlighted first: trusting takes a deliberate move and
  // Enter, never a stray key.
  std::size_t cursor = 1;
  std::size_t scroll = 0;          // the first line of the list shown when it does not fit
  bool expanded = false;           // Ctrl+O: long commands whole instead of their head and tail
  std::uint32_t dropped_keys = 0;  // keys typed ahead and ignored, for the hint
};

inline constexpr std::size_t kTrustBoxOptions = 2;

// Up/Down move the highlight (wrapping), "1"/"2" highlight that row, Enter answers with the
// highlighted one, Esc declines, Ctrl+C quits; PageUp/PageDown scroll the list by `page` lines;
// Ctrl+O shows long commands whole (or their head and tail again). A release, or any other key,
// changes nothing. The answer when the key gave one.
std::optional<config::FolderTrustAnswer> trust_box_key(TrustBox& box, const term::KeyEvent& key, std::size_t page);

}  // namespace tevra::tui::app
