#include "ui/tui/modals/start_box_input.h"

#include <mutex>
#include <utility>

namespace tevra::tui {

namespace {

std::mutex& typed_ahead_mu() {
  static std::mutex mu;
  return mu;
}

std::vector<term::Event>& typed_ahead() {
  static std::vector<term::Event> events;
  return events;
}

}  // namespace

void keep_typed_ahead(term::Event event) {
  std::lock_guard lock(typed_ahead_mu());
  typed_ahead().push_back(std::move(event));
}

std::vector<term::Event> take_typed_ahead() {
  std::lock_guard lock(typed_ahead_mu());
  return std::exchange(typed_ahead(), {});
}

app::BoxKeyUse start_box_key_use(const term::KeyEvent& key, bool expands) {
  using term::KeyCode;
  if (expands && term::is_char(key, U'o') && key.modifiers == term::keymod::kControl) return app::BoxKeyUse::kView;
  if (!term::no_modifiers(key)) return app::BoxKeyUse::kNone;
  switch (key.code) {
    case KeyCode::kUp:
    case KeyCode::kDown: return app::BoxKeyUse::kPick;
    case KeyCode::kPageUp:
    case KeyCode::kPageDown: return app::BoxKeyUse::kView;
    case KeyCode::kChar: return key.ch == U'1' || key.ch == U'2' ? app::BoxKeyUse::kPick : app::BoxKeyUse::kNone;
    default: return app::BoxKeyUse::kNone;
  }
}

std::optional<term::Event> StartBoxInput::next(std::chrono::milliseconds wait) {
  if (put_aside_) return std::exchange(put_aside_, std::nullopt);
  return stream_.next(wait);
}

void StartBoxInput::shown() {
  if (!guard_.shown_at) guard_.shown_at = std::chrono::steady_clock::now();
}

void StartBoxInput::keep(const term::Event& event) {
  // Typing went on: the key that had turned to the box is the message's, and its pick is undone.
  if (guard_.turned) {
    if (guard_.pick_before) pick_ = static_cast<std::size_t>(*guard_.pick_before);
    for (const term::KeyEvent& key : app::turn_back_to_message(guard_)) {
      if (app::guard_key_kind(key) != app::GuardKeyKind::kOther) keep_typed_ahead(key);
    }
  }
  keep_typed_ahead(event);
}

void StartBoxInput::turn(const term::KeyEvent& key) {
  if (!guard_.turned) {
    guard_.turned = true;
    guard_.pick_before = pick_;
  }
  guard_.since_turn.push_back(key);
  if (const auto named = names_ ? names_(key) : std::nullopt) pick_ = *named;
}

bool StartBoxInput::takes(const term::Event& event, app::BoxKeyUse use) {
  const auto* key = std::get_if<term::KeyEvent>(&event);
  const bool paste = std::holds_alternative<term::PasteEvent>(event);
  if (key == nullptr && !paste) return true;
  // Ctrl+C only ever quits; a release does nothing.
  if (key && (key->kind == term::KeyEventKind::kRelease || term::is_ctrl_c(*key))) return true;
  app::GuardedKey k;
  k.arrival = app::KeyArrival{stream_.last_arrival(), stream_.typing_queued()};
  k.kind = key ? app::guard_key_kind(*key) : app::GuardKeyKind::kText;
  k.box_key = key && use != app::BoxKeyUse::kNone && k.kind != app::GuardKeyKind::kEnter &&
              k.kind != app::GuardKeyKind::kEsc;
  k.box_letter = k.box_key && k.kind == app::GuardKeyKind::kText;
  k.view_key = use == app::BoxKeyUse::kView;
  // No message is written in the composer yet: what was kept here is the one written.
  k.composer_empty = guard_.kept == 0;
  switch (app::decision_guard_route(guard_, k)) {
    case app::KeyRoute::kBox:
      // While a message is written, what the box takes after the turn may go back to it.
      if (k.box_key && !k.view_key && guard_.typing && guard_.turned) guard_.since_turn.push_back(*key);
      return true;
    case app::KeyRoute::kComposer: keep(event); return false;
    case app::KeyRoute::kTurn: turn(*key); return false;
    case app::KeyRoute::kRefuseSend:
    case app::KeyRoute::kIgnore: return false;
    case app::KeyRoute::kHold: break;
  }
  // The letter waits to see whether typing goes on behind it; what comes is handled next.
  const auto held_at = k.arrival.at;
  put_aside_ = stream_.next(app::kDecisionKeyGuard);
  const term::KeyEvent* after = put_aside_ ? std::get_if<term::KeyEvent>(&*put_aside_) : nullptr;
  const bool after_paste = put_aside_ && std::holds_alternative<term::PasteEvent>(*put_aside_);
  const auto gap = put_aside_ ? stream_.last_arrival() - held_at : std::chrono::steady_clock::duration::max();
  if (app::held_letter_is_typing(after, after_paste, gap)) {
    guard_.typing = true;
    ++guard_.kept;
    if (!guard_.last_key || held_at > *guard_.last_key) guard_.last_key = held_at;
    keep(event);
    return false;
  }
  if (guard_.typing) {
    // A digit turns to the box (or, turned, picks): it answers nothing while a message is written.
    turn(*key);
    return false;
  }
  guard_.turned = true;
  return true;
}

}  // namespace tevra::tui
