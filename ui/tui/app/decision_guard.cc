#include "ui/tui/app/decision_guard.h"

#include <array>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "ui/tui/app/app.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/keys.h"

namespace tevra::tui::app {

namespace {

using term::KeyCode;
using term::KeyEvent;
namespace keymod = term::keymod;

void count(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

bool is_typing_key(const KeyEvent& k) {
  return term::is_printable(k) ||
         ((k.code == KeyCode::kBackspace || k.code == KeyCode::kDelete) && term::no_modifiers(k));
}

bool is_ctrl_c_key(const KeyEvent& k) { return term::is_ctrl_c(k) && (k.modifiers & keymod::kAlt) == 0; }

// Every key code of the decoder, and what its keys are to a box's guard; guard_key_kind below
// reads the same rows, one case each, so a code the decoder gains has no kind until it has a row.
constexpr std::array kRows{
    GuardKeyRow{KeyCode::kChar,
                "a printable character: text; Ctrl+C: cancel; the composer's Ctrl and Alt edits (H D W K R X Y U "
                "J M, Alt+H Alt+D): edit; its Ctrl and Alt moves (F B P N A E V, Alt+B F [ ] P N < > V, Ctrl+Alt+B "
                "F P N): move; other Ctrl and Alt letters (hand-offs, toggles): other"},
    GuardKeyRow{KeyCode::kF, "function keys: other"},
    GuardKeyRow{KeyCode::kBackspace, "alone: erase; with a modifier (a word): edit"},
    GuardKeyRow{KeyCode::kEnter, "alone: Enter; with Shift, Alt or Ctrl (a line break): edit"},
    GuardKeyRow{KeyCode::kLeft, "move"},
    GuardKeyRow{KeyCode::kRight, "move"},
    GuardKeyRow{KeyCode::kUp, "move; with Shift alone (scrolls the transcript): other"},
    GuardKeyRow{KeyCode::kDown, "move; with Shift alone (scrolls the transcript): other"},
    GuardKeyRow{KeyCode::kHome, "move"},
    GuardKeyRow{KeyCode::kEnd, "move"},
    GuardKeyRow{KeyCode::kPageUp, "alone (scrolls the transcript): other; with a modifier: move"},
    GuardKeyRow{KeyCode::kPageDown, "alone (scrolls the transcript): other; with a modifier: move"},
    GuardKeyRow{KeyCode::kTab, "edit (completes, or spaces)"},
    GuardKeyRow{KeyCode::kBackTab, "other (cycles the permission mode)"},
    GuardKeyRow{KeyCode::kDelete, "alone: erase; with a modifier (a word): edit"},
    GuardKeyRow{KeyCode::kInsert, "other"},
    GuardKeyRow{KeyCode::kEsc, "alone: Esc; with a modifier: other"},
    GuardKeyRow{KeyCode::kNull, "other"},
    GuardKeyRow{KeyCode::kCapsLock, "other"},
    GuardKeyRow{KeyCode::kKeypadBegin, "other"},
    GuardKeyRow{KeyCode::kMenu, "other"},
    GuardKeyRow{KeyCode::kModifier, "other (a modifier pressed alone)"},
};

bool holds(const KeyEvent& k, term::KeyModifiers m) { return (k.modifiers & m) != 0; }

// A Ctrl or Alt character, as the composer takes it.
GuardKeyKind control_char_kind(const KeyEvent& k) {
  const bool ctrl = holds(k, keymod::kControl);
  const bool alt = holds(k, keymod::kAlt);
  const char32_t c = k.ch;
  if (ctrl && alt) {
    return c == U'b' || c == U'f' || c == U'p' || c == U'n' ? GuardKeyKind::kMove : GuardKeyKind::kOther;
  }
  if (ctrl) {
    switch (c) {
      case U'h':
      case U'd':
      case U'w':
      case U'k':
      case U'r':
      case U'x':
      case U'y':
      case U'u':
      case U'j':
      case U'm': return GuardKeyKind::kEdit;
      case U'f':
      case U'p':
      case U'n':
      case U'a':
      case U'e': return GuardKeyKind::kMove;
      default: return GuardKeyKind::kOther;  // Ctrl+B, G, V, L, O, T and the rest
    }
  }
  if (alt) {
    switch (c) {
      case U'h':
      case U'd': return GuardKeyKind::kEdit;
      case U'b':
      case U'f':
      case U'[':
      case U']':
      case U'p':
      case U'n':
      case U'<':
      case U'>':
      case U'v': return GuardKeyKind::kMove;
      default: return GuardKeyKind::kOther;  // Alt+Y and the rest
    }
  }
  return GuardKeyKind::kOther;  // a control character with no modifier
}

}  // namespace

std::span<const GuardKeyRow> guard_key_rows() { return kRows; }

GuardKeyKind guard_key_kind(const KeyEvent& k) {
  const bool plain = term::no_modifiers(k);
  switch (k.code) {
    case KeyCode::kChar:
      if (is_ctrl_c_key(k)) return GuardKeyKind::kCancel;
      if (term::is_printable(k)) return GuardKeyKind::kText;
      return control_char_kind(k);
    case KeyCode::kEnter: return plain ? GuardKeyKind::kEnter : GuardKeyKind::kEdit;
    case KeyCode::kEsc: return plain ? GuardKeyKind::kEsc : GuardKeyKind::kOther;
    case KeyCode::kBackspace:
    case KeyCode::kDelete: return plain ? GuardKeyKind::kErase : GuardKeyKind::kEdit;
    case KeyCode::kTab: return GuardKeyKind::kEdit;
    case KeyCode::kUp:
    case KeyCode::kDown: return k.modifiers == keymod::kShift ? GuardKeyKind::kOther : GuardKeyKind::kMove;
    case KeyCode::kLeft:
    case KeyCode::kRight:
    case KeyCode::kHome:
    case KeyCode::kEnd: return GuardKeyKind::kMove;
    case KeyCode::kPageUp:
    case KeyCode::kPageDown: return plain ? GuardKeyKind::kOther : GuardKeyKind::kMove;
    case KeyCode::kF:
    case KeyCode::kBackTab:
    case KeyCode::kInsert:
    case KeyCode::kNull:
    case KeyCode::kCapsLock:
    case KeyCode::kKeypadBegin:
    case KeyCode::kMenu:
    case KeyCode::kModifier: return GuardKeyKind::kOther;
  }
  return GuardKeyKind::kOther;
}

DecisionKeyGuard armed_decision_guard() {
  static std::atomic<std::uint64_t> serials{0};
  return DecisionKeyGuard{.armed = true, .serial = ++serials};
}

KeyRoute decision_guard_route(DecisionKeyGuard& guard, const GuardedKey& key) {
  if (!guard.armed) return KeyRoute::kBox;
  const Instant at = key.arrival.at;
  const bool more = key.arrival.more_typing;
  bool quiet = false;
  if (guard.shown_at) {
    Instant since = *guard.shown_at;
    if (guard.last_key && *guard.last_key > since) since = *guard.last_key;
    quiet = at >= since && at - since >= kDecisionKeyGuard && !more;
  }
  auto restart = [&] {
    if (!guard.last_key || at > *guard.last_key) guard.last_key = at;
  };
  auto keep = [&] {
    count(guard.kept);
    guard.typing = true;
    guard.into_box = false;
    restart();
    return KeyRoute::kComposer;
  };
  auto ignore = [&] {
    count(guard.ignored);
    restart();
    return KeyRoute::kIgnore;
  };
  auto refuse = [&] {
    restart();
    guard.send_refused = true;
    return KeyRoute::kRefuseSend;
  };
  if (key.kind == GuardKeyKind::kCancel) return KeyRoute::kBox;
  if (key.composer_field) {
    // The composer is the box's field: what is typed there is the answer's text, and Enter or
    // Esc answer once it rests.
    switch (key.kind) {
      case GuardKeyKind::kEnter: return quiet ? KeyRoute::kBox : refuse();
      case GuardKeyKind::kEsc: return quiet ? KeyRoute::kBox : ignore();
      case GuardKeyKind::kText:
      case GuardKeyKind::kErase: {
        // Typing that begins after a quiet into an empty composer is the answer's own text; typing
        // that goes on a message starts the quiet anew. What a burst is is decided at its start.
        const bool burst_starts = !guard.last_typed || at - *guard.last_typed >= kDecisionKeyGuard;
        if (!guard.last_typed || at > *guard.last_typed) guard.last_typed = at;
        if (burst_starts) guard.into_box = quiet && key.composer_empty;
        if (!guard.into_box) restart();
        return KeyRoute::kBox;
      }
      default: return KeyRoute::kBox;
    }
  }
  switch (key.kind) {
    case GuardKeyKind::kEnter:
      if ((guard.turned && !more) || (quiet && !guard.typing)) return KeyRoute::kBox;
      // The message's Enter, or one too early: nothing is sent and nothing answered. An Enter
      // while a message is written was the message's.
      if (!key.composer_empty) {
        guard.typing = true;
        guard.turned = false;
      } else if (!guard.typing) {
        guard.early_enter = true;
      }
      return refuse();
    case GuardKeyKind::kEsc:
      // The refusal is taken whenever it is deliberate.
      if ((quiet || guard.turned) && !more) return KeyRoute::kBox;
      return ignore();
    case GuardKeyKind::kText:
    case GuardKeyKind::kErase:
      // Text for the box's own field: once the user has turned to it, or, with no message written,
      // typing that begins after a quiet.
      if (key.box_text && !key.box_key) {
        if (quiet && !guard.turned) guard.into_box = !guard.typing && key.composer_empty;
        if (guard.turned || guard.into_box) {
          guard.turned = true;
          return KeyRoute::kBox;
        }
      }
      if (key.box_letter && !more && (quiet || guard.turned)) {
        // The box's own letter answers (or, while a message is written, turns to the box) only
        // alone; once the user is at the box, with no message written, at once.
        if (guard.turned && !guard.typing) return KeyRoute::kBox;
        return KeyRoute::kHold;
      }
      if (!key.box_key || key.kind == GuardKeyKind::kText) return keep();
      break;
    case GuardKeyKind::kEdit:
      // The message's other edits (a line break, a word cut) are its own once it is written.
      if (!key.box_key) return guard.typing ? keep() : ignore();
      break;
    default: break;
  }
  if (key.box_key) {
    if (guard.turned && !more) return KeyRoute::kBox;
    if (quiet) {
      if (guard.typing && !key.view_key) return KeyRoute::kTurn;
      guard.turned = true;
      return KeyRoute::kBox;
    }
    // In the middle of typing the box's key is the message's, when it is a key of the message.
    if (guard.typing && key.kind != GuardKeyKind::kOther) return keep();
    return ignore();
  }
  switch (key.kind) {
    case GuardKeyKind::kMove: return guard.typing ? keep() : ignore();
    default:
      // Keys of neither the box nor the message (the transcript's scrolling, hand-offs) go where
      // they go when deliberate.
      return quiet ? KeyRoute::kBox : ignore();
  }
}

std::vector<term::KeyEvent> turn_back_to_message(DecisionKeyGuard& guard) {
  guard.turned = false;
  guard.pick_before.reset();
  return std::exchange(guard.since_turn, {});
}

bool held_letter_is_typing(const KeyEvent* next, bool paste, std::chrono::nanoseconds gap) {
  if (paste) return gap < kDecisionKeyGuard;
  if (next == nullptr || gap >= kDecisionKeyGuard) return false;
  return is_typing_key(*next) || (next->code == KeyCode::kEnter) || (next->code == KeyCode::kEsc) ||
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

namespace {

// The user turned back to the message: what the turning key picked is put back, and the key goes
// to the message.
void back_to_message(TuiApp& app, KeyActions& actions, DecisionKeyGuard& guard) {
  if (!guard.turned) return;
  const Box* box = key_owner(app);
  if (guard.pick_before && box && box->set_pick) box->set_pick(app, *guard.pick_before);
  for (const KeyEvent& key : turn_back_to_message(guard)) {
    if (guard_key_kind(key) == GuardKeyKind::kOther) continue;
    count(guard.kept);
    keep_for_composer(app, actions, key);
  }
}

}  // namespace

KeyRoute route_guarded_input(TuiApp& app, KeyActions& actions, const KeyEvent* key) {
  if (key && is_ctrl_c_key(*key)) return KeyRoute::kBox;
  DecisionKeyGuard* guard = active_decision_guard(app);
  if (!guard || !guard->armed) return KeyRoute::kBox;
  GuardedKey k;
  k.arrival = actions.key_arrival().value_or(KeyArrival{app.clock->now(), false});
  k.kind = key ? guard_key_kind(*key) : GuardKeyKind::kText;
  k.composer_empty = !app.composer.has_visible_text();
  if (const Box* box = key_owner(app)) {
    const BoxKeyUse use = key && box->key_use ? box->key_use(app, *key) : BoxKeyUse::kNone;
    k.box_key = use != BoxKeyUse::kNone && k.kind != GuardKeyKind::kEnter && k.kind != GuardKeyKind::kEsc;
    k.box_letter = k.box_key && k.kind == GuardKeyKind::kText;
    k.view_key = use == BoxKeyUse::kView;
    k.box_text = box->takes_text && box->takes_text(app);
  } else {
    // The plan-mode request: the composer is its text field, and only Enter and Esc answer it.
    k.composer_field = true;
  }
  const KeyRoute route = decision_guard_route(*guard, k);
  if (route == KeyRoute::kHold && key) app.held_box_key = HeldBoxKey{*key, k.arrival.at, guard->serial};
  if (route == KeyRoute::kComposer) back_to_message(app, actions, *guard);
  // While a message is written, what the box takes after the turn is noted, to go back to the
  // message if typing goes on.
  if (route == KeyRoute::kBox && key && k.box_key && !k.view_key && guard->typing && guard->turned)
    guard->since_turn.push_back(*key);
  return route;
}

void turn_to_box(TuiApp& app, const KeyEvent& key) {
  DecisionKeyGuard* guard = active_decision_guard(app);
  const Box* box = key_owner(app);
  if (!guard || !box) return;
  if (!guard->turned) {
    guard->turned = true;
    if (box->pick) guard->pick_before = box->pick(app);
  }
  guard->since_turn.push_back(key);
  // A digit or letter that names an answer picks it.
  if (box->names && box->set_pick) {
    if (const auto named = box->names(app, key)) box->set_pick(app, *named);
  }
}

void settle_held_key(TuiApp& app, KeyActions& actions, const KeyEvent* next, bool paste) {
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
    if (guard->typing) {
      // While a message is written the letter turns to the box, or, once turned, works it
      // without answering: a letter that names an answer picks it.
      const Box* box = key_owner(app);
      const bool names = box && box->names && box->names(app, held.key).has_value();
      if (!guard->turned || names) {
        turn_to_box(app, held.key);
      } else if (box) {
        guard->since_turn.push_back(held.key);
        (void)box->keys(app, actions, held.key);
      }
      return;
    }
    guard->turned = true;
    if (const Box* box = key_owner(app)) (void)box->keys(app, actions, held.key);
    return;
  }
  if (same_box) {
    count(guard->kept);
    guard->typing = true;
    if (!guard->last_key || held.at > *guard->last_key) guard->last_key = held.at;
    back_to_message(app, actions, *guard);
  }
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
  // A written message edited a moment ago: the box opens in the middle of typing.
  const bool writing = app.composer.has_visible_text() && app.composer_edited_at && now >= *app.composer_edited_at &&
                       now - *app.composer_edited_at < kTypingLingers;
  auto note = [&](DecisionKeyGuard& guard, bool composer_field) {
    if (!guard.armed || guard.shown_at) return;
    guard.shown_at = now;
    if (writing && !composer_field) guard.typing = true;
  };
  // The status row (which every frame draws) and the bottom pane draw one box each, by its rank.
  for (const BoxPlace place : {BoxPlace::kStatusRow, BoxPlace::kPane}) {
    if (const Box* box = drawn_box(app, place); box && box->guard) {
      if (DecisionKeyGuard* guard = box->guard(app)) note(*guard, false);
    }
  }
  // The plan-mode request's box went to the transcript with the frame that showed it.
  if (app.pending_decision == PendingDecision::kPlanMode) note(app.plan_mode_guard, true);
}

std::string typed_ahead_note(const DecisionKeyGuard& guard, std::string_view turn_keys) {
  std::string note;
  if (guard.kept > 0) note += fmt::format("已为输入框保留 {} 个键 · ", guard.kept);
  if (guard.typing && !guard.turned) {
    note += fmt::format("{}按 {} 转到此框 · ", guard.send_refused ? "Enter 未发送，" : "", turn_keys);
  } else if (guard.typing) {
    if (guard.send_refused) note += "Enter 未发送 · ";
  } else if (guard.early_enter) {
    note += "Enter 按早了，稍候再按 · ";
  } else if (guard.send_refused) {
    note += "Enter 未发送 · ";
  }
  if (guard.ignored > 0) note += fmt::format("已忽略 {} 个提前按下的键 · ", guard.ignored);
  return note;
}

}  // namespace tevra::tui::app
