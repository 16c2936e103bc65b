// The full-screen UI's own text selection over the last drawn frame: clicks (a cell, a word on
// a double click, the row on a triple click), drags, the copy on release, and the wheel, whose
// queued notches are taken together. The main loop hands every mouse event to
// `handle_mouse_event`; inline mode gets no mouse events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/term/buffer.h"
#include "ui/term/event.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui {

inline constexpr std::chrono::milliseconds kMultiClickWindow{500};
inline constexpr std::int32_t kWheelRows = 3;

// A selected stretch from `start` to `end` (both inclusive cells).
struct SelectionSpan {
  term::Position start;
  term::Position end;
  friend bool operator==(const SelectionSpan&, const SelectionSpan&) = default;
};

// The end point that comes first in reading order (`a` on a tie) as the start.
SelectionSpan normalize_selection(const app::Selection& selection);
// (column, symbol) of each cell of `row` inside the buffer's area, the covered cells of wide
// characters left out; empty outside the area.
std::vector<std::pair<std::uint16_t, std::string>> buffer_row_cells(const term::Buffer& buffer, std::uint16_t row);
// Every character an ASCII letter or digit, a Unicode letter or number, or one of "-./:@_~",
// and something left after trimming white space.
bool is_word_text(std::string_view text);
SelectionSpan selection_word_at(const term::Buffer& buffer, std::uint16_t column, std::uint16_t row);
SelectionSpan selection_line_span(std::uint16_t x, std::uint16_t width, std::uint16_t row);
// The text between the selection's end points: each row's cells joined, trailing white space
// trimmed, rows joined with "\n".
std::string selection_text(const term::Buffer& buffer, const app::Selection& selection);

// Takes the queued wheel events of `kind` that directly follow; the first other event goes back
// to the front of the queue. Returns how many were taken (saturating).
std::uint32_t coalesce_wheel_events(app::KeyActions& events, term::MouseEventKind kind);

// The click tracker of the main loop.
struct ClickTracker {
  std::optional<app::Instant> last_press;
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  std::uint32_t count = 0;
};

// What a finished selection's text is handed to.
using CopySelection = std::function<void(std::string text)>;

void handle_mouse_event(app::TuiApp& app, app::KeyActions& actions, const term::MouseEvent& event,
                        ClickTracker& tracker, const CopySelection& copy);

// The copy on release: the clipboard programs in the background, then the terminal's clipboard
// sequence ended by BEL on the output descriptor.
void copy_selection_to_clipboard(std::string text);

}  // namespace tevra::tui
