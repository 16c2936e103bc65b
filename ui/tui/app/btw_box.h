// The /btw side question's answer, one box of the bottom pane: what it holds, its keys, its rows
// and its drawing (an amber box titled with the question, the answer streamed so far, scrolled by
// the panel's offset, and its key hint; a one-line status when the pane is too short for the box).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

struct BtwPanel {
  enum class Status : std::uint8_t { kStreaming, kFinished, kError };
  std::string question;
  std::string answer;
  Status status = Status::kStreaming;
  std::string error;  // kError
  std::uint16_t scroll = 0;
};

// Opens the answer box for a side question, its answer still to stream.
void open_btw_box(TuiApp& app, std::string question);

// The /btw answer: Down and Ctrl+N show later lines, Up and Ctrl+P earlier ones, Esc closes.
void btw_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The bottom pane's rows while the answer is shown: two thirds of the area, at least eight.
std::uint16_t btw_box_rows(const TuiApp& app, term::Rect area);

// The box in the UI's table of boxes.
extern const Box kBtwBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

void render_btw_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
