#include "ui/tui/modals/start_box_input.h"

#include <utility>

namespace tevra::tui {

std::optional<term::Event> StartBoxInput::next(std::chrono::milliseconds wait) {
  if (put_aside_) return std::exchange(put_aside_, std::nullopt);
  return stream_.next(wait);
}

void StartBoxInput::shown() {
  if (!guard_.shown_at) guard_.shown_at = std::chrono::steady_clock::now();
}

bool StartBoxInput::takes(const term::Event& event, bool letter) {
  const auto* key = std::get_if<term::KeyEvent>(&event);
  const bool paste = std::holds_alternative<term::PasteEvent>(event);
  if (key == nullptr && !paste) return true;
  // Ctrl+C only ever quits; a release does nothing.
  if (key && (key->kind == term::KeyEventKind::kRelease || term::is_ctrl_c(*key))) return true;
  app::GuardedKey k;
  k.arrival = app::KeyArrival{stream_.last_arrival(), stream_.typing_queued()};
  k.typing = paste || term::is_printable(*key) ||
             ((key->code == term::KeyCode::kBackspace || key->code == term::KeyCode::kDelete) &&
              term::no_modifiers(*key));
  k.enter = key && key->code == term::KeyCode::kEnter && term::no_modifiers(*key);
  k.box_letter = letter;
  const app::KeyRoute route = app::decision_guard_route(guard_, k);
  if (route == app::KeyRoute::kBox) return true;
  // With no composer here, an Enter in the middle of typing is one more key that did nothing.
  if (route == app::KeyRoute::kRefuseSend) ++guard_.ignored;
  if (route != app::KeyRoute::kHold) return false;
  // The letter waits to see whether typing goes on behind it; what comes is handled next.
  const auto held_at = k.arrival.at;
  put_aside_ = stream_.next(app::kDecisionKeyGuard);
  const term::KeyEvent* after = put_aside_ ? std::get_if<term::KeyEvent>(&*put_aside_) : nullptr;
  const bool after_paste = put_aside_ && std::holds_alternative<term::PasteEvent>(*put_aside_);
  const auto gap = put_aside_ ? stream_.last_arrival() - held_at : std::chrono::steady_clock::duration::max();
  if (app::held_letter_is_typing(after, after_paste, gap)) {
    ++guard_.ignored;
    guard_.last_typed = held_at;
    return false;
  }
  guard_.engaged = true;
  return true;
}

}  // namespace tevra::tui
