/*
 * Runs a modal as a nested loop on the caller's event stream: draw, wait for an event, act on it,
 * draw again. A scoped object holds the alternate screen and the terminal drawn to, so each
 * return, errors included, goes through its destructor.
 */
#include "ui/tui/modal_screen.h"

#include <signal.h>

#include <chrono>
#include <memory>

#include "ui/term/sequences.h"
#include "ui/term/tty.h"
#include "ui/tui/color_support.h"
#include "ui/tui/ui.h"
#include "ui/tui/viewport.h"

namespace tevra::tui {
namespace {

struct ModalScreen {
  std::unique_ptr<term::Terminal> terminal;

  std::expected<void, term::TermError> open() {
    if (auto r = term::set_mode(term::Mode::kAltScreen, true); !r) return r;
    const int fd = term::output_fd();
    // The cursor query is answered with a fixed origin, so only the window size is read from the
    // descriptor.
    auto created = term::Terminal::create(
        std::make_unique<TevraBackend>(
            term::Writer(fd), [] { return std::expected<term::Position, term::TermError>(term::Position{0, 0}); },
            [fd] { return term::window_size(fd); }),
        term::Viewport::fullscreen());
    if (!created) return std::unexpected(created.error());
    terminal = std::move(*created);
    return terminal->clear();
  }
  // Also runs after open() failed partway, when `terminal` may still be null. The terminal is
  // destroyed before the alternate screen is left.
  ~ModalScreen() {
    terminal.reset();
    if (!fullscreen_active.load()) (void)term::set_mode(term::Mode::kAltScreen, false);
  }
};

}  // namespace

std::expected<void, term::TermError> run_modal_screen(LoopControl& loop,
                                                      const std::function<void(term::Frame&)>& render,
                                                      const std::function<bool(const term::KeyEvent&)>& on_key) {
  ModalScreen screen;
  if (auto r = screen.open(); !r) return r;
  term::EventStream& events = loop.event_stream();
  for (;;) {
    auto drawn = screen.terminal->draw(render);
    if (!drawn) return std::unexpected(drawn.error());
    std::optional<term::Event> e = events.next(std::chrono::milliseconds(1000));
    // A second without an event redraws the frame, unless input has ended.
    if (!e) {
      if (events.at_end()) return {};
      continue;
    }
    if (auto* key = std::get_if<term::KeyEvent>(&*e)) {
      if (on_key(*key)) return {};
    } else if (auto* sig = std::get_if<term::SignalEvent>(&*e)) {
      // A termination request is the loop's to act on once the modal has closed.
      if (sig->signo == SIGTERM || sig->signo == SIGHUP) {
        // next() already took the signal out of the stream; returning without this would lose it.
        events.put_back(std::move(*e));
        return {};
      }
    }
  }
}

}  // namespace tevra::tui
