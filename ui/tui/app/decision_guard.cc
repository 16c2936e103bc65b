#include "ui/tui/app/decision_guard.h"

#include <limits>

#include <fmt/format.h>

#include "ui/tui/app/app.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

bool decision_guard_drops(DecisionKeyGuard& guard, KeyArrival key) {
  if (!guard.armed) return false;
  if (guard.shown_at && !key.more_typing) {
    Instant since = *guard.shown_at;
    if (guard.last_key && *guard.last_key > since) since = *guard.last_key;
    if (key.at >= since && key.at - since >= kDecisionKeyGuard) {
      guard.armed = false;
      return false;
    }
  }
  if (guard.dropped < std::numeric_limits<std::uint32_t>::max()) ++guard.dropped;
  if (!guard.last_key || key.at > *guard.last_key) guard.last_key = key.at;
  return true;
}

DecisionKeyGuard* active_decision_guard(TuiApp& app) {
  // The box that takes the keys: the help and side-question panels decide nothing; a hidden plan
  // decision leaves the keys to the composer, which takes its feedback.
  if (const Box* box = key_owner(app)) return box->guard ? box->guard(app) : nullptr;
  // The plan-mode request is answered by the composer's next Enter.
  if (app.pending_decision == PendingDecision::kPlanMode) return &app.plan_mode_guard;
  return nullptr;
}

bool decision_input_typed_ahead(TuiApp& app, KeyActions& actions, const term::KeyEvent* key) {
  if (key && term::is_ctrl_c(*key) && (key->modifiers & term::keymod::kAlt) == 0) return false;
  DecisionKeyGuard* guard = active_decision_guard(app);
  if (!guard || !guard->armed) return false;
  return decision_guard_drops(*guard, actions.key_arrival().value_or(KeyArrival{app.clock->now(), false}));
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
  if (guard.dropped == 0) return {};
  return fmt::format("已忽略 {} 个提前按下的键 · ", guard.dropped);
}

}  // namespace tevra::tui::app
