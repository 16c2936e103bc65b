#include "ui/tui/app/decision_guard.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

namespace {

void count(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

void keep_typing(DecisionKeyGuard& guard, Instant at) {
  count(guard.kept);
  if (!guard.last_typed || at > *guard.last_typed) guard.last_typed = at;
}

bool is_typing_key(const term::KeyEvent& k) {
  return term::is_printable(k) ||
         ((k.code == term::KeyCode::kBackspace || k.code == term::KeyCode::kDelete) && term::no_modifiers(k));
}

bool is_ctrl_c_key(const term::KeyEvent& k) { return term::is_ctrl_c(k) && (k.modifiers & term::keymod::kAlt) == 0; }

}  // namespace

DecisionKeyGuard armed_decision_guard() {
  static std::atomic<std::uint64_t> serials{0};
  return DecisionKeyGuard{.armed = true, .serial = ++serials};
}

KeyRoute decision_guard_route(DecisionKeyGuard& guard, const GuardedKey& key) {
  if (!guard.armed) return KeyRoute::kBox;
  const Instant at = key.arrival.at;
  bool quiet = false;
  if (guard.shown_at) {
    Instant since = *guard.shown_at;
    if (guard.last_typed && *guard.last_typed > since) since = *guard.last_typed;
    quiet = at >= since && at - since >= kDecisionKeyGuard;
  }
  if (key.typing) {
    if (quiet) {
      // Typing begins anew: into the box's own field when the user has turned to the box, or had
      // no message going; else into the composer, like all typing that goes on.
      guard.into_box = key.box_text && (guard.engaged || key.composer_empty);
      if (!guard.into_box && key.box_letter) {
        if (guard.engaged) return KeyRoute::kBox;
        if (!key.arrival.more_typing) return KeyRoute::kHold;
      }
    } else if (!guard.shown_at) {
      guard.into_box = false;
    }
    if (guard.into_box) {
      guard.engaged = true;
      return KeyRoute::kBox;
    }
    keep_typing(guard, at);
    return KeyRoute::kComposer;
  }
  if (!key.decides) return KeyRoute::kBox;
  if (!quiet || key.arrival.more_typing) {
    if (key.enter) return KeyRoute::kRefuseSend;
    count(guard.ignored);
    return KeyRoute::kIgnore;
  }
  guard.engaged = true;
  return KeyRoute::kBox;
}

bool held_letter_is_typing(const term::KeyEvent* next, bool paste, std::chrono::nanoseconds gap) {
  if (paste) return gap < kDecisionKeyGuard;
  if (next == nullptr || gap >= kDecisionKeyGuard) return false;
  return is_typing_key(*next) || (next->code == term::KeyCode::kEnter) || (next->code == term::KeyCode::kEsc) ||
         is_ctrl_c_key(*next);
}

DecisionKeyGuard* active_decision_guard(TuiApp& app) {
  // The box that takes the keys: the help and side-question panels decide nothing; a hidden plan
  // decision leaves the keys to the composer, which takes its feedback.
  if (const Box* box = key_owner(app)) return box->guard ? box->guard(app) : nullptr;
  // The plan-mode request is answered by the composer's next Enter.
  if (app.pending_decision == PendingDecision::kPlanMode) return &app.plan_mode_guard;
  return nullptr;
}

KeyRoute route_guarded_input(TuiApp& app, KeyActions& actions, const term::KeyEvent* key) {
  if (key && is_ctrl_c_key(*key)) return KeyRoute::kBox;
  DecisionKeyGuard* guard = active_decision_guard(app);
  if (!guard || !guard->armed) return KeyRoute::kBox;
  GuardedKey k;
  k.arrival = actions.key_arrival().value_or(KeyArrival{app.clock->now(), false});
  k.typing = key == nullptr || is_typing_key(*key);
  k.enter = key && key->code == term::KeyCode::kEnter && term::no_modifiers(*key);
  k.composer_empty = base::trim_ws(app.composer.text()).empty();
  if (const Box* box = key_owner(app)) {
    k.box_letter = key && box->letter && box->letter(app, *key);
    k.box_text = box->takes_text && box->takes_text(app);
  } else {
    // The plan-mode request: the composer is its text field, and only Enter and Esc answer it.
    k.box_text = true;
    k.decides = key && (k.enter || (key->code == term::KeyCode::kEsc && term::no_modifiers(*key)));
  }
  const KeyRoute route = decision_guard_route(*guard, k);
  if (route == KeyRoute::kHold && key) app.held_box_key = HeldBoxKey{*key, k.arrival.at, guard->serial};
  return route;
}

void settle_held_key(TuiApp& app, KeyActions& actions, const term::KeyEvent* next, bool paste) {
  if (!app.held_box_key) return;
  const bool alone = next == nullptr && !paste;
  const Instant at = alone ? app.clock->now() : actions.key_arrival().value_or(KeyArrival{app.clock->now()}).at;
  const HeldBoxKey held = *app.held_box_key;
  if (alone && at - held.at < kDecisionKeyGuard) return;
  app.held_box_key.reset();
  DecisionKeyGuard* guard = active_decision_guard(app);
  const bool same_box = guard != nullptr && guard->serial == held.serial;
  const auto gap = at > held.at ? at - held.at : Instant::duration::zero();
  if (same_box && !held_letter_is_typing(next, paste, gap)) {
    guard->engaged = true;
    if (const Box* box = key_owner(app)) (void)box->keys(app, actions, held.key);
    return;
  }
  if (same_box) keep_typing(*guard, held.at);
  keep_for_composer(app, actions, held.key);
}

std::optional<Instant> held_key_due(const TuiApp& app) {
  if (!app.held_box_key) return std::nullopt;
  return app.held_box_key->at + kDecisionKeyGuard;
}

void refuse_send_for_box(TuiApp& app) {
  if (DecisionKeyGuard* guard = active_decision_guard(app)) guard->send_refused = true;
}

void note_decision_boxes_shown(TuiApp& app, Instant now) {
  auto note = [&](DecisionKeyGuard& guard) {
    if (guard.armed && !guard.shown_at) guard.shown_at = now;
  };
  // The status row (which every frame draws) and the bottom pane draw one box each, by its rank.
  for (const BoxPlace place : {BoxPlace::kStatusRow, BoxPlace::kPane}) {
    if (const Box* box = drawn_box(app, place); box && box->guard) {
      if (DecisionKeyGuard* guard = box->guard(app)) note(*guard);
    }
  }
  // The plan-mode request's box went to the transcript with the frame that showed it.
  if (app.pending_decision == PendingDecision::kPlanMode) note(app.plan_mode_guard);
}

std::string typed_ahead_note(const DecisionKeyGuard& guard) {
  std::string note;
  if (guard.kept > 0) note += fmt::format("已为输入框保留 {} 个键 · ", guard.kept);
  if (guard.send_refused) note += "Enter 未发送 · ";
  if (guard.ignored > 0) note += fmt::format("已忽略 {} 个提前按下的键 · ", guard.ignored);
  return note;
}

}  // namespace tevra::tui::app
