/*
 * Gives a modal the terminal's alternate screen with a drawing surface of its own, and waits for
 * input between frames. open() comes first, since draw() uses the surface it creates; after that a
 * caller alternates draw() and wait(). Events are read from the main loop's own stream, so one
 * that is put back there is still the loop's to handle after the modal closes. run_modal_screen
 * wraps this cycle for modals driven by keys alone.
 */
#include "ui/tui/modals/modal_screen.h"

#include <signal.h>

#include <vector>

#include "core/async/wait.h"
#include "ui/term/sequences.h"
#include "ui/term/tty.h"
#include "ui/tui/render/color_support.h"
#include "ui/tui/render/text.h"
#include "ui/tui/modals/loop_control.h"
#include "ui/tui/render/viewport.h"

namespace tevra::tui {

ModalScreen::~ModalScreen() {
  if (!terminal_) return;
  terminal_.reset();
  if (!fullscreen_active.load()) (void)term::set_mode(term::Mode::kAltScreen, false);
}

std::expected<void, term::TermError> ModalScreen::open() {
  if (auto r = term::set_mode(term::Mode::kAltScreen, true); !r) return r;
  const int fd = term::output_fd();
  auto created = term::Terminal::create(
      std::make_unique<TevraBackend>(
          term::Writer(fd),
          [] {
            return std::expected<term::Position, term::TermError>(term::Position{0, 0});
          },
          [fd] { return term::window_size(fd); }),
      term::Viewport::fullscreen());
  if (!created) {
    // The destructor does nothing while terminal_ is null, so a failed creation has to leave the
    // alternate screen here.
    if (!fullscreen_active.load()) (void)term::set_mode(term::Mode::kAltScreen, false);
    return std::unexpected(created.error());
  }
  terminal_ = std::move(*created);
  // terminal_ is set by now, so if clearing fails the destructor still restores the screen.
  return terminal_->clear();
}

std::expected<void, term::TermError> ModalScreen::draw(const std::function<void(term::Frame&)>& render) {
  auto drawn = terminal_->draw(render);
  if (!drawn) return std::unexpected(drawn.error());
  return {};
}

ModalWake ModalScreen::wait(std::span<const async::Waitable* const> sources, std::chrono::milliseconds limit,
                            bool events_first) {
  term::EventStream& events = loop_.event_stream();
  std::vector<const async::Waitable*> all;
  if (events_first) all.push_back(&events);
  all.insert(all.end(), sources.begin(), sources.end());
  if (!events_first) all.push_back(&events);
  const async::Deadline deadline = async::real_clock().after(limit);
  auto woke = async::select(std::span<const async::Waitable* const>(all), &deadline, nullptr);
  ModalWake out;
  // Without an index from select, the default kind kTimeout stands.
  if (!woke) return out;
  if (all[*woke] != &events) {
    out.kind = ModalWake::Kind::kSource;
    // With events_first the stream takes index 0 and shifts the sources by one: index 3 in `all`
    // is then sources[2].
    out.source = events_first ? *woke - 1 : *woke;
    return out;
  }
  std::optional<term::Event> e = events.try_next();
  if (!e) {
    out.kind = events.at_end() ? ModalWake::Kind::kEnd : ModalWake::Kind::kTimeout;
    return out;
  }
  if (auto* sig = std::get_if<term::SignalEvent>(&*e); sig && (sig->signo == SIGTERM || sig->signo == SIGHUP)) {
    // A termination request is the loop's to act on once the modal has closed.
    events.put_back(std::move(*e));
    out.kind = ModalWake::Kind::kClose;
    return out;
  }
  out.kind = ModalWake::Kind::kEvent;
  out.event = std::move(e);
  return out;
}

void draw_centred_line(term::Buffer& buffer, const term::Rect& area, const term::Line& line) {
  if (area.height == 0 || area.width == 0) return;
  const std::size_t w = line_display_width(line);
  // A 20-column line in an 80-column area starts 30 columns in; a wider one starts at the left
  // edge, since the unsigned subtraction would wrap.
  const std::size_t left = w < area.width ? (area.width - w) / 2 : 0;
  const std::uint16_t x = static_cast<std::uint16_t>(area.x + left);
  const std::uint16_t y = static_cast<std::uint16_t>(area.y + area.height / 2);
  buffer.set_line(x, y, line, static_cast<std::uint16_t>(area.right() - x));
}

std::expected<void, term::TermError> run_modal_screen(LoopControl& loop,
                                                      const std::function<void(term::Frame&)>& render,
                                                      const std::function<bool(const term::KeyEvent&)>& on_key) {
  ModalScreen screen(loop);
  if (auto r = screen.open(); !r) return r;
  for (;;) {
    if (auto r = screen.draw(render); !r) return r;
    // With no input this times out after a second and the loop draws again, so content that
    // changes on its own gets refreshed.
    ModalWake wake = screen.wait({}, std::chrono::milliseconds(1000));
    switch (wake.kind) {
      case ModalWake::Kind::kEnd:
      case ModalWake::Kind::kClose: return {};
      case ModalWake::Kind::kEvent:
        if (auto* key = std::get_if<term::KeyEvent>(&*wake.event); key && on_key(*key)) return {};
        break;
      default: break;
    }
  }
}

}  // namespace tevra::tui
