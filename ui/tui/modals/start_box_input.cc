/*
 * Decides, for a box drawn before the full-screen UI, whether a key or paste acts on the box or is
 * stored as the start of a message. A loop calls next() and then takes() with the event it got,
 * since takes() reads the arrival time and queue state of the stream's latest read. When takes()
 * must look ahead, the event it reads goes into put_aside_, and the following next() returns that
 * before touching the stream. Stored typing and the answering key live in process-wide slots
 * behind one mutex, and taking either empties its slot.
 */
#include "ui/tui/modals/start_box_input.h"

#include <mutex>
#include <utility>

namespace tevra::tui {

namespace {

// Also guards start_box_answer(). The slot accessors return bare references without locking, so
// callers hold this mutex first.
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

namespace {

std::optional<std::pair<term::KeyEvent, std::chrono::steady_clock::time_point>>& start_box_answer() {
  static std::optional<std::pair<term::KeyEvent, std::chrono::steady_clock::time_point>> answer;
  return answer;
}

}  // namespace

void note_start_box_answer(const term::KeyEvent& key, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(typed_ahead_mu());
  // One slot, not a queue: a later answer replaces one not yet taken.
  start_box_answer() = std::make_pair(key, at);
}

std::optional<std::pair<term::KeyEvent, std::chrono::steady_clock::time_point>> take_start_box_answer() {
  std::lock_guard lock(typed_ahead_mu());
  return std::exchange(start_box_answer(), std::nullopt);
}

app::BoxKeyUse start_box_key_use(const term::KeyEvent& key, bool expands) {
  using term::KeyCode;
  // Tested before the modifier check below, which would turn Ctrl+O away. The match is exact, so
  // Ctrl plus another modifier gives kNone.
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
  // Returned without waiting; reading the stream first would deliver events out of order.
  if (put_aside_) return std::exchange(put_aside_, std::nullopt);
  return stream_.next(wait);
}

void StartBoxInput::shown() {
  // Later frames leave the time alone, or each redraw would restart the quiet period.
  if (!guard_.shown_at) guard_.shown_at = std::chrono::steady_clock::now();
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
  if (key) k.key = *key;
  k.box_key = key && use != app::BoxKeyUse::kNone && k.kind != app::GuardKeyKind::kEnter &&
              k.kind != app::GuardKeyKind::kEsc;
  k.box_letter = k.box_key && k.kind == app::GuardKeyKind::kText;
  k.view_key = use == app::BoxKeyUse::kView;
  // What was kept here is the message written so far; the composer is empty until the UI runs.
  k.composer_empty = !message();
  k.message = message();
  switch (app::decision_guard_route(guard_, k)) {
    case app::KeyRoute::kBox:
      if (key && (k.kind == app::GuardKeyKind::kEnter || k.kind == app::GuardKeyKind::kEsc))
        note_start_box_answer(*key, k.arrival.at);
      return true;
    case app::KeyRoute::kComposer: keep_typed_ahead(event); return false;
    case app::KeyRoute::kTurn:
    case app::KeyRoute::kRefuseSend:
    case app::KeyRoute::kIgnore: return false;
    case app::KeyRoute::kHold: break;
  }
  // Copied before the look-ahead, because the next read moves last_arrival().
  const auto held_at = k.arrival.at;
  if (k.kind == app::GuardKeyKind::kEnter) {
    // An Enter of the message: a paste typed as keys goes on right behind its line break; else it
    // sends nothing. Either way it is the key to tell held down next.
    if (!guard_.last_key || held_at > *guard_.last_key) guard_.last_key = held_at;
    guard_.last_key_event = *key;
    // Blocks for up to kPasteGap. The slot is free to overwrite because next() emptied it when it
    // returned this event.
    put_aside_ = stream_.next(app::kPasteGap);
    const term::KeyEvent* after = put_aside_ ? std::get_if<term::KeyEvent>(&*put_aside_) : nullptr;
    const bool goes_on = put_aside_ &&
                         (std::holds_alternative<term::PasteEvent>(*put_aside_) ||
                          (after != nullptr && (term::is_printable(*after) || after->code == term::KeyCode::kEnter)));
    if (goes_on) {
      // Raising the count makes message() true, so later keys are judged against a non-empty
      // composer.
      ++guard_.kept;
      keep_typed_ahead(event);
    } else {
      guard_.send_refused = true;
    }
    return false;
  }
  // The letter waits to see whether typing goes on behind it; what comes is handled next.
  put_aside_ = stream_.next(app::kDecisionKeyGuard);
  const term::KeyEvent* after = put_aside_ ? std::get_if<term::KeyEvent>(&*put_aside_) : nullptr;
  const bool after_paste = put_aside_ && std::holds_alternative<term::PasteEvent>(*put_aside_);
  // With a letter at 100 ms and the next event at 130 ms the gap is 30 ms; if nothing came it is
  // the maximum duration.
  const auto gap = put_aside_ ? stream_.last_arrival() - held_at : std::chrono::steady_clock::duration::max();
  if (app::held_letter_is_typing(after, after_paste, gap)) {
    // Typing went on behind it: the letter was the message's.
    ++guard_.kept;
    guard_.turned = false;
    if (!guard_.last_key || held_at > *guard_.last_key) guard_.last_key = held_at;
    guard_.last_key_event = *key;
    keep_typed_ahead(event);
    return false;
  }
  // The letter acts on the box; whatever was read behind it stays in put_aside_ for next().
  return true;
}

}  // namespace tevra::tui
