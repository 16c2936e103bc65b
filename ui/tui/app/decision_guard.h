// The guard every decision box shares (the permission prompt, the question form, the compaction
// proposal, the plan decision, the plan-mode request, the folder-trust and file-faults boxes):
// its state, which box's guard a key meets, where a key that meets it goes (into the box, kept
// for the composer, a send refused, ignored, or held a moment to see whether typing goes on), the
// letter so held, and the notes at the head of the box's hint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "ui/term/event.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

using Instant = async::Clock::TimePoint;

// A decision box the agent opens while the user may be typing never takes a key meant for the
// composer. Typing (printable keys, Backspace, Delete, pastes) goes on into the composer while a
// box is open, and every such key starts the quiet anew; the box takes a key of its own only once
// the box has been on screen, and no typing has come, for kDecisionKeyGuard. A letter of the box's
// own (the proposal's "a", the plan's "2") after such a quiet is held for as long again: typing
// that follows it makes it typing too. An Enter in the middle of typing sends nothing and answers
// nothing.
inline constexpr std::chrono::milliseconds kDecisionKeyGuard{400};
struct DecisionKeyGuard {
  bool armed = false;        // the box guards its keys: set as it opens
  std::uint64_t serial = 0;  // tells this box from a later one in the same place
  std::optional<Instant> shown_at;
  std::optional<Instant> last_typed;  // when the latest key kept for the composer came
  bool engaged = false;               // the box took a key the user meant for it
  bool into_box = false;              // the typing of the current burst goes into the box's text field
  bool send_refused = false;          // an Enter in the middle of typing sent nothing
  std::uint32_t kept = 0;             // keys kept for the composer, for the hint
  std::uint32_t ignored = 0;          // other keys that answered nothing
};

// A guard for a box that opens now.
DecisionKeyGuard armed_decision_guard();

// A key as a decision box's guard judges it: when it reached the program, and whether more typing
// (a key press or a paste) already waited behind it.
struct KeyArrival {
  Instant at;
  bool more_typing = false;
};

// What a key that meets a guard is to the guard.
struct GuardedKey {
  KeyArrival arrival;
  bool typing = false;          // a printable character, Backspace or Delete, or a paste
  bool enter = false;           // Enter with no modifier: a send, or the box's answer
  bool box_letter = false;      // typing that is one of the box's own keys
  bool box_text = false;        // the box has a text field with the focus, which takes typing
  bool decides = true;          // a key other than typing the box answers with (else it goes its way)
  bool composer_empty = false;  // no message was being written
};

enum class KeyRoute : std::uint8_t {
  kBox,         // to the box (or, for a key the box does not decide with, where it goes anyway)
  kComposer,    // typing kept for the composer
  kRefuseSend,  // an Enter in the middle of typing: nothing is sent, the text stays
  kIgnore,      // answers nothing
  kHold,        // a letter of the box: held until it is clear whether typing goes on
};

// Where `key` goes, and what the guard notes of it.
KeyRoute decision_guard_route(DecisionKeyGuard& guard, const GuardedKey& key);

// A letter of a box held by its guard.
struct HeldBoxKey {
  term::KeyEvent key;
  Instant at;
  std::uint64_t serial = 0;  // of the guard that held it
};

// Whether a letter held at `held` became typing by what came next: a key or paste `gap` later
// (none: the time passed alone). Typing, Enter, Esc or Ctrl+C close behind it make it typing; a
// cursor key or the passing of kDecisionKeyGuard leave it the box's.
bool held_letter_is_typing(const term::KeyEvent* next, bool paste, std::chrono::nanoseconds gap);

// The guard of the decision box the next key goes to, in the key handler's order; none when the
// key goes to something that decides nothing (the composer, a picker, a panel).
DecisionKeyGuard* active_decision_guard(TuiApp& app);

// For the key handler: where a key (a paste when `key` is null) goes while a box guards its keys;
// kBox when none does. Ctrl+C always goes to the box: in a box it only ever denies or cancels.
KeyRoute route_guarded_input(TuiApp& app, KeyActions& actions, const term::KeyEvent* key);

// A held letter meets what came after it (`next`, or a paste when `paste`; neither when its time
// passed): it goes to its box, or into the composer as typing. Nothing when no letter is held.
void settle_held_key(TuiApp& app, KeyActions& actions, const term::KeyEvent* next, bool paste);
// When a held letter, with nothing after it, goes to its box.
std::optional<Instant> held_key_due(const TuiApp& app);

// An Enter that would send while a box waits: the text stays, and the box's hint says so.
void refuse_send_for_box(TuiApp& app);

// Called after each frame reaches the terminal: starts the quiet of every armed box it showed.
void note_decision_boxes_shown(TuiApp& app, Instant now);

// The head of a box's hint: "已为输入框保留 N 个键 · " once it kept keys for the composer,
// "Enter 未发送 · " once it refused a send, "已忽略 M 个提前按下的键 · " once it ignored other keys;
// else nothing.
std::string typed_ahead_note(const DecisionKeyGuard& guard);

}  // namespace tevra::tui::app
