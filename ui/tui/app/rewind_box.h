// The rewind picker, one box of the bottom pane: what it holds, its keys, its rows and its drawing
// (a framed list of the session's checkpoints, a window of at most ten rows around the highlighted
// one, the chosen mode and the key hint). Opened by the agent's rewind request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/oneshot.h"
#include "core/protocol/events.h"
#include "core/session/checkpoint.h"
#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/boxes.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

struct RewindPickerState {
  async::OneShotSender<std::optional<protocol::RewindPick>> reply;
  std::vector<session::CheckpointSummary> checkpoints;
  std::size_t cursor = 0;
  std::uint8_t mode = 2;
  // Written by each draw: the highlighted row and the mode were on screen. Enter waits for such a
  // frame (a rewind is not taken for a row the user cannot see); Esc never does.
  bool choosable = false;
};

// Opens the picker over the session's checkpoints, the first highlighted, mode "both".
void open_rewind_box(TuiApp& app, std::vector<session::CheckpointSummary> checkpoints,
                     async::OneShotSender<std::optional<protocol::RewindPick>> reply);

// The rewind picker: rows, mode letters, Enter answers the pick and writes the notice, Esc
// answers cancelled.
void rewind_picker_keys(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// The notice a chosen checkpoint writes: "↶ rewound {mode} to {label}".
std::string rewind_notice_text(const session::CheckpointSummary& checkpoint, std::uint8_t mode);
// The first line of the prompt of the turn the checkpoint closes, trimmed; empty when none.
std::string checkpoint_prompt_line(const session::CheckpointSummary& checkpoint);

// The bottom pane's rows while the picker is open: its list (at most ten rows) and its frame.
std::uint16_t rewind_box_rows(const TuiApp& app, term::Rect area);

// The box in the UI's table of boxes.
extern const Box kRewindBox;

}  // namespace tevra::tui::app

namespace tevra::tui {

// The picker's lines for an area `width` columns wide.
// The highlighted row of checkpoint `index`, wrapped whole at `row_width`: its number, time,
// kind and the turn's prompt.
std::vector<std::string> highlighted_rows(const session::CheckpointSummary& c, std::size_t index,
                                          std::size_t row_width);
// `height`: the rows the pane has; a short one shows fewer checkpoint rows around the highlighted.
std::vector<term::Line> rewind_block_lines(const app::RewindPickerState& picker, std::size_t width, bool light,
                                           std::size_t height = SIZE_MAX);

void render_rewind_block(term::Rect area, term::Buffer& buf, app::TuiApp& app);

}  // namespace tevra::tui
