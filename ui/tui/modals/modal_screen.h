// The full-screen modals' common frame: the alternate screen and a drawing surface of their own
// for the time they are open, and the wait for terminal events in between frames. The main
// loop's queued agent events wait meanwhile. Used by the resume, permissions and space pickers
// and the MCP panel.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/async/waiter.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"

namespace tevra::tui {

class LoopControl;

// What ended one wait of an open modal.
struct ModalWake {
  enum class Kind : std::uint8_t {
    kSource,   // `source` is ready
    kEvent,    // `event` came from the terminal
    kTimeout,  // the time given passed
    kEnd,      // terminal input ended
    kClose,    // a termination signal, put back for the loop
  };
  Kind kind = Kind::kTimeout;
  std::size_t source = 0;
  std::optional<term::Event> event;
};

// The alternate screen and a full-screen surface of its own while it lives; on destruction the
// surface is dropped and, unless the UI runs in full screen, the alternate screen is left.
class ModalScreen {
 public:
  explicit ModalScreen(LoopControl& loop) : loop_(loop) {}
  ~ModalScreen();
  ModalScreen(const ModalScreen&) = delete;
  ModalScreen& operator=(const ModalScreen&) = delete;

  std::expected<void, term::TermError> open();
  std::expected<void, term::TermError> draw(const std::function<void(term::Frame&)>& render);
  // Waits for the next terminal event, one of `sources` (checked in the order given, after the
  // terminal with `events_first`) or the time `limit`, whichever comes first.
  ModalWake wait(std::span<const async::Waitable* const> sources, std::chrono::milliseconds limit,
                 bool events_first = false);

 private:
  LoopControl& loop_;
  std::unique_ptr<term::Terminal> terminal_;
};

// Draws `line` in the middle of `area`, across and down; what does not fit is cut off.
void draw_centred_line(term::Buffer& buffer, const term::Rect& area, const term::Line& line);

// Draws with `render`, then waits for the next terminal event; a key press goes to `on_key`,
// which returns true to close. The end of terminal input closes too; a termination signal is
// put back for the loop and closes. On closing the surface is dropped and, unless the UI runs in
// full screen, the alternate screen is left. Errors are the terminal's.
std::expected<void, term::TermError> run_modal_screen(LoopControl& loop,
                                                      const std::function<void(term::Frame&)>& render,
                                                      const std::function<bool(const term::KeyEvent&)>& on_key);

}  // namespace tevra::tui
