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

// The same key, pressed or repeated.
bool same_key(const KeyEvent& a, const KeyEvent& b) {
  return a.code == b.code && a.ch == b.ch && a.f == b.f && a.modifiers == b.modifiers;
}

bool is_plain(const KeyEvent& k, KeyCode code) { return k.code == code && term::no_modifiers(k); }

// Every key code of the decoder, and what its keys are to a box's guard; guard_key_kind below
// reads the same rows, one case each, so a code the decoder gains has no kind until it has a row.
constexpr std::array kRows{
    GuardKeyRow{KeyCode::kChar,
                "a printable character: text; Ctrl+C: cancel; Ctrl+S: the turning key; the composer's Ctrl and Alt "
                "edits (H D W K R X Y U J M, Alt+H Alt+D): edit; its Ctrl and Alt moves (F B P N A E V, Alt+B F [ ] "
                "P N < > V, Ctrl+Alt+B F P N): move; other Ctrl and Alt letters (hand-offs, toggles): other"},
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
      case U's':
      case U'S': return GuardKeyKind::kTurn;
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

bool is_turn_key(const KeyEvent& key) { return guard_key_kind(key) == GuardKeyKind::kTurn; }

DecisionKeyGuard armed_decision_guard() {
  static std::atomic<std::uint64_t> serials{0};
  return DecisionKeyGuard{.armed = true, .serial = ++serials};
}

bool held_down(const KeyEvent& before, Instant before_at, const KeyEvent& key, Instant at) {
  return same_key(before, key) && at >= before_at && at - before_at < kRepeatWindow;
}

KeyRoute decision_guard_route(DecisionKeyGuard& g, const GuardedKey& k) {
  using K = GuardKeyKind;
  if (!g.armed || k.kind == K::kCancel) return KeyRoute::kBox;
  const Instant at = k.arrival.at;
  const bool more = k.arrival.more_typing;
  const bool shown = g.shown_at && at >= *g.shown_at;
  bool quiet = false;
  if (shown) {
    Instant since = *g.shown_at;
    if (g.last_key && *g.last_key > since) since = *g.last_key;
    quiet = at - since >= kDecisionKeyGuard && !more;
  }
  // A key held down: the terminal says so, or it is the key that just answered nothing, again.
  const bool held = k.key &&
                    (k.key->kind == term::KeyEventKind::kRepeat ||
                     (g.last_key_event && g.last_key && held_down(*g.last_key_event, *g.last_key, *k.key, at)));
  const bool deliberate = quiet && !held;
  auto noted = [&] {
    if (!g.last_key || at > *g.last_key) g.last_key = at;
    g.last_key_event = k.key;
  };
  // An Enter or Esc that would answer: at once, or, pressed again just now, once it is clear that
  // its own repeat does not follow.
  auto answer = [&] { return k.pressed_again ? KeyRoute::kHold : KeyRoute::kBox; };
  // A key of the box that works it: the user is at the box, and its field takes what is typed next.
  auto worked = [&] {
    g.at_box = true;
    return KeyRoute::kBox;
  };
  auto keep = [&] {
    count(g.kept);
    noted();
    return KeyRoute::kComposer;
  };
  auto ignore = [&] {
    count(g.ignored);
    noted();
    return KeyRoute::kIgnore;
  };
  auto refuse = [&] {
    noted();
    g.send_refused = true;
    return KeyRoute::kRefuseSend;
  };

  if (k.kind == K::kTurn) {
    noted();
    // Nothing to turn from without a message; a key held down turns nothing.
    if (!k.message || !shown || held) return KeyRoute::kIgnore;
    g.turned = !g.turned;
    return KeyRoute::kTurn;
  }
  if (k.message && !g.turned) {
    // Every key of the message is the message's, at any pause; the box answers nothing. An Enter
    // with typing queued behind it is a line break of a paste typed as keys; one alone waits
    // kPasteGap to see whether the paste goes on; one held down sends nothing.
    switch (k.kind) {
      case K::kEnter:
        if (more) return keep();
        return held ? refuse() : KeyRoute::kHold;
      case K::kEsc: return ignore();
      case K::kText:
      case K::kErase:
      case K::kEdit:
      case K::kMove: return keep();
      default:
        // Keys of neither (the box's scrolling, the transcript's) go where they go when deliberate.
        if (k.view_key) return KeyRoute::kBox;
        return deliberate ? KeyRoute::kBox : ignore();
    }
  }
  if (k.message) {
    // Turned to the box: its keys answer it, unless held down or typed ahead of more; the message's
    // other keys turn back to it.
    const bool act = !held && !more;
    switch (k.kind) {
      case K::kEnter: return act ? answer() : refuse();
      case K::kEsc: return act ? answer() : ignore();
      case K::kText:
      case K::kErase:
        if (k.box_text) return KeyRoute::kBox;
        if (k.box_letter && act) return KeyRoute::kHold;
        if (k.box_letter && held) return ignore();
        g.turned = false;
        return keep();
      case K::kEdit:
      case K::kMove:
        if (k.box_key) return worked();
        g.turned = false;
        return keep();
      default:
        if (k.view_key || k.box_key) return KeyRoute::kBox;
        return held ? ignore() : KeyRoute::kBox;
    }
  }
  // No message waits: nothing is written, or what is written is the box's own answer.
  switch (k.kind) {
    case K::kEnter:
      if (deliberate) return answer();
      if (k.composer_empty) g.early_enter = true;
      return refuse();
    case K::kEsc: return deliberate ? answer() : ignore();
    case K::kText:
    case K::kErase:
      if (k.box_text || k.composer_field) {
        // The box's field takes typing that begins after a quiet, into nothing written, and the rest
        // of that burst; typing that begins early is a message.
        const bool burst_starts = !g.last_typed || at - *g.last_typed >= kDecisionKeyGuard;
        if (!g.last_typed || at > *g.last_typed) g.last_typed = at;
        if (burst_starts && k.composer_empty) g.into_box = quiet || g.at_box;
        if (g.into_box) return KeyRoute::kBox;
        return keep();
      }
      if (k.box_letter && deliberate) return KeyRoute::kHold;
      return keep();
    case K::kEdit:
      if (k.composer_field) return KeyRoute::kBox;
      if (k.box_key) return deliberate ? worked() : ignore();
      return keep();
    case K::kMove:
      if (k.composer_field) return KeyRoute::kBox;
      if (k.box_key) return quiet ? worked() : ignore();
      return ignore();
    default:
      if (k.view_key) return KeyRoute::kBox;
      return deliberate ? KeyRoute::kBox : ignore();
  }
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

bool message_waits(const TuiApp& app, const DecisionKeyGuard& guard) {
  if (!app.composer.has_visible_text()) return false;
  // The plan-mode request's own text (its feedback) is written in the composer too.
  return !(&guard == &app.plan_mode_guard && guard.into_box);
}

KeyRoute route_guarded_input(TuiApp& app, KeyActions& actions, const KeyEvent* key, bool pressed_again) {
  if (key && is_ctrl_c_key(*key)) return KeyRoute::kBox;
  DecisionKeyGuard* guard = active_decision_guard(app);
  if (!guard || !guard->armed) return KeyRoute::kBox;
  GuardedKey k;
  k.arrival = actions.key_arrival().value_or(KeyArrival{app.clock->now(), false});
  k.kind = key ? guard_key_kind(*key) : GuardKeyKind::kText;
  if (key) k.key = *key;
  k.pressed_again = pressed_again;
  k.composer_empty = !app.composer.has_visible_text();
  k.message = message_waits(app, *guard);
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
  if (route == KeyRoute::kHold && key) {
    using Why = HeldBoxKey::Why;
    const bool answer_key = is_plain(*key, KeyCode::kEnter) || is_plain(*key, KeyCode::kEsc);
    const Why why = !answer_key                                                     ? Why::kLetter
                    : k.kind == GuardKeyKind::kEnter && k.message && !guard->turned ? Why::kLineBreak
                                                                                    : Why::kAnswer;
    app.held_box_key = HeldBoxKey{*key, k.arrival.at, guard->serial, why};
  }
  return route;
}

void settle_held_key(TuiApp& app, KeyActions& actions, const KeyEvent* next, bool paste) {
  if (!app.held_box_key) return;
  using Why = HeldBoxKey::Why;
  const bool alone = next == nullptr && !paste;
  const Instant at = alone ? app.clock->now() : actions.key_arrival().value_or(KeyArrival{app.clock->now()}).at;
  const HeldBoxKey held = *app.held_box_key;
  if (alone && held_key_due(app) && at < *held_key_due(app)) return;
  app.held_box_key.reset();
  const auto since = at > held.at ? at - held.at : Instant::duration::zero();
  if (held.why == Why::kAfterAnswer) {
    // The key that answered a box, again: followed by itself, it is held down, and so is what
    // follows; else a press of its own, handled as any key.
    if (next != nullptr && !paste && same_key(*next, held.key) && since < kRepeatPace) {
      if (app.answered_key) app.answered_key->streaming = true;
      return;
    }
    app.answered_key.reset();
    handle_pressed_key(app, actions, held.key, held.at, false);
    return;
  }
  DecisionKeyGuard* guard = active_decision_guard(app);
  const bool same_box = guard != nullptr && guard->serial == held.serial;
  if (!same_box) {
    // The box went meanwhile: a letter is typing; an Enter or Esc meant for it answers nothing.
    if (held.why == Why::kLetter) keep_for_composer(app, actions, held.key);
    return;
  }
  auto noted = [&] {
    if (!guard->last_key || held.at > *guard->last_key) guard->last_key = held.at;
    guard->last_key_event = held.key;
  };
  switch (held.why) {
    case Why::kLineBreak:
      // More of a paste right behind it: a line break of the message; else a send refused.
      noted();
      if (paste ||
          (next != nullptr && since < kPasteGap && (is_typing_key(*next) || is_plain(*next, KeyCode::kEnter)))) {
        count(guard->kept);
        keep_for_composer(app, actions, held.key);
      } else {
        guard->send_refused = true;
      }
      return;
    case Why::kAnswer:
      // Followed by itself it is a key held down, and answers nothing.
      if (next != nullptr && !paste && same_key(*next, held.key) && since < kRepeatPace) {
        noted();
        if (held.key.code == KeyCode::kEnter) {
          guard->send_refused = true;
        } else {
          count(guard->ignored);
        }
        return;
      }
      take_box_key(app, actions, held.key, held.at);
      return;
    case Why::kLetter:
      if (!held_letter_is_typing(next, paste, since)) {
        guard->at_box = true;
        take_box_key(app, actions, held.key, held.at);
        return;
      }
      // Typing went on behind the letter: it was the message's, and the user is back at it.
      count(guard->kept);
      guard->turned = false;
      noted();
      keep_for_composer(app, actions, held.key);
      return;
    case Why::kAfterAnswer: return;
  }
}

std::optional<Instant> held_key_due(const TuiApp& app) {
  if (!app.held_box_key) return std::nullopt;
  using Why = HeldBoxKey::Why;
  switch (app.held_box_key->why) {
    case Why::kLetter: return app.held_box_key->at + kDecisionKeyGuard;
    case Why::kAnswer:
    case Why::kAfterAnswer: return app.held_box_key->at + kRepeatPace;
    case Why::kLineBreak: return app.held_box_key->at + kPasteGap;
  }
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

void note_repeated_key(TuiApp& app, KeyActions& actions, const KeyEvent& key) {
  DecisionKeyGuard* guard = active_decision_guard(app);
  if (!guard || !guard->armed) return;
  const Instant at = actions.key_arrival().value_or(KeyArrival{app.clock->now(), false}).at;
  if (!guard->last_key || at > *guard->last_key) guard->last_key = at;
  guard->last_key_event = key;
}

bool note_key_pressed(TuiApp& app, const KeyEvent& key, Instant at) {
  const bool again = app.last_press && held_down(app.last_press->key, app.last_press->at, key, at);
  app.last_press = PressedKey{key, at};
  return again;
}

void note_box_answered(TuiApp& app, const KeyEvent& key, Instant at) {
  if (!is_plain(key, KeyCode::kEnter) && !is_plain(key, KeyCode::kEsc)) return;
  app.answered_key = PressedKey{key, at};
}

AnswerRepeat repeat_of_answer(TuiApp& app, const KeyEvent& key, Instant at) {
  if (!app.answered_key) return AnswerRepeat::kNone;
  PressedKey& a = *app.answered_key;
  if (!held_down(a.key, a.at, key, at)) {
    // Any other key, or a press after the key was let go, ends it.
    app.answered_key.reset();
    return AnswerRepeat::kNone;
  }
  a.at = at;
  return a.streaming ? AnswerRepeat::kDrop : AnswerRepeat::kHold;
}

std::string typed_ahead_note(const DecisionKeyGuard& guard, bool message) {
  std::string note;
  if (message) {
    if (guard.turned) return fmt::format("输入框的消息还在 · {} 回到消息 · ", kTurnKeyName);
    return fmt::format("{}输入框有未发送的消息 · {} 转到此框 · ", guard.send_refused ? "Enter 未发送 · " : "",
                       kTurnKeyName);
  }
  if (guard.early_enter) {
    note += "Enter 按早了，稍候再按 · ";
  } else if (guard.send_refused) {
    note += "Enter 未发送 · ";
  }
  if (guard.ignored > 0) note += fmt::format("已忽略 {} 个提前按下的键 · ", guard.ignored);
  return note;
}

}  // namespace tevra::tui::app
