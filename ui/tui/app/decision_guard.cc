#include "ui/tui/app/decision_guard.h"

#include <limits>

#include <fmt/format.h>

#include "ui/tui/app/app.h"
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
  // The order of the key handler's boxes: the help and side-question panels come first and decide
  // nothing; a hidden plan decision leaves the keys to the composer, which takes its feedback.
  if (app.help_panel || app.btw_panel) return nullptr;
  if (app.compaction.kind == CompactionState::Kind::kProposal) return &app.compaction_guard;
  if (app.permission_modal) return &app.permission_modal->guard;
  if (app.effort_picker) return nullptr;
  if (app.pending_decision == 1) return app.plan_box_shown ? &app.plan_guard : nullptr;
  if (app.question_form) return &app.question_form->guard;
  if (app.add_dir_input || app.rewind_picker || app.memory_picker) return nullptr;
  // The plan-mode request is answered by the composer's next Enter.
  if (app.pending_decision == 2) return &app.plan_mode_guard;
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
  // The proposal's keys are on the status row, which every frame draws.
  if (app.compaction.kind == CompactionState::Kind::kProposal) note(app.compaction_guard);
  // The bottom pane draws one box, by its precedence.
  if (app.permission_modal) {
    note(app.permission_modal->guard);
  } else if (!app.rewind_picker && !app.memory_picker && !app.btw_panel) {
    if (app.question_form) {
      note(app.question_form->guard);
    } else if (app.pending_decision == 1 && app.plan_box_shown) {
      note(app.plan_guard);
    }
  }
  // The plan-mode request's box went to the transcript with the frame that showed it.
  if (app.pending_decision == 2) note(app.plan_mode_guard);
}

std::string typed_ahead_note(const DecisionKeyGuard& guard) {
  if (guard.dropped == 0) return {};
  return fmt::format("已忽略 {} 个提前按下的键 · ", guard.dropped);
}

}  // namespace tevra::tui::app
