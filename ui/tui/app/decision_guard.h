// The guard every decision box shares (the permission prompt, the question form, the compaction
// proposal, the plan decision, the plan-mode request, the folder-trust and file-faults boxes):
// its state, the table of every key kind the terminal's decoder gives and what each is to a box,
// which box's guard a key meets, where a key that meets it goes (into the box, kept for the
// composer, turning the user to the box, a send refused, ignored, or held a moment to see whether
// typing goes on), the letter so held, and the notes at the head of the box's hint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "ui/term/event.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

using Instant = async::Clock::TimePoint;

// A decision box the agent opens while the user may be typing is answered only on purpose.
//
// Every key that does not reach the box as its answer (a refused Enter, an ignored key, a key kept
// for the composer) starts the quiet anew; a box takes a key of its own only once it has been on
// screen, and no such key has come, for kDecisionKeyGuard, and never a key with typing queued
// behind it.
//
// Once keys were kept for the composer while the box is open (or the box opened in the middle of
// typing, or an Enter was refused while a message was written), the user is writing a message: an
// Enter is the message's, at any pause, and sends nothing while the box waits. The user turns to
// the box with one of its keys that is not Enter (an arrow, a digit, its letter) after a quiet;
// that key only turns (a digit or letter that names an answer picks it, answering nothing), and
// then Enter answers. Typing again turns back to the message: the key that turned is given back
// to it, and what it picked is put back.
//
// A box that opens while nothing is being typed takes its keys after the quiet, as it always did.
inline constexpr std::chrono::milliseconds kDecisionKeyGuard{400};
// A box that shows within this long of the last edit of a written message opens in the middle of
// typing.
inline constexpr std::chrono::milliseconds kTypingLingers{3000};

struct DecisionKeyGuard {
  bool armed = false;        // the box guards its keys: set as it opens
  std::uint64_t serial = 0;  // tells this box from a later one in the same place
  std::optional<Instant> shown_at;
  std::optional<Instant> last_key;    // the latest key that answered nothing: the quiet starts there
  std::optional<Instant> last_typed;  // the latest key typed into the composer as the box's field
  bool typing = false;                // a message is being written: Enter is the message's
  bool turned = false;                // the user turned to the box: its keys and Enter act at once
  bool into_box = false;              // the typing of the current burst goes into the box's text field
  bool send_refused = false;          // an Enter the box did not take sent nothing
  bool early_enter = false;           // an Enter came before the box could take one, nothing written
  // While writing: the keys the box took since the user turned to it (none answered), and the box's
  // pick before them; given back to the message, and the pick put back, when typing goes on.
  std::vector<term::KeyEvent> since_turn;
  std::optional<std::uint64_t> pick_before;
  std::uint32_t kept = 0;     // keys kept for the composer, for the hint
  std::uint32_t ignored = 0;  // other keys that answered nothing
};

// A guard for a box that opens now.
DecisionKeyGuard armed_decision_guard();

// Every key kind the decoder gives, as the guard sees it.
enum class GuardKeyKind : std::uint8_t {
  kText,    // types a character: the composer's, or a box's letter
  kErase,   // Backspace or Delete alone: typing, as a character is
  kEdit,    // changes the message otherwise: a line break, Tab, a word or line cut, Ctrl+U...
  kMove,    // moves in the message: arrows, Home, End, word, line and paragraph moves
  kEnter,   // Enter alone: a send, or the box's answer
  kEsc,     // Esc alone: the box's refusal
  kCancel,  // Ctrl+C: always the box's (it only ever refuses or cancels there)
  kOther,   // the rest: scrolling the transcript, function keys, hand-offs, lone modifiers...
};

// One row of the table: a key code of the decoder and what its keys are.
struct GuardKeyRow {
  term::KeyCode code;
  std::string_view keys;  // what the row covers and its kinds, for the test that holds the table whole
};
// The table, one row per key code the decoder has.
std::span<const GuardKeyRow> guard_key_rows();
// The kind of a key (its code's row, and its modifiers).
GuardKeyKind guard_key_kind(const term::KeyEvent& key);

// A key as a decision box's guard judges it: when it reached the program, and whether more typing
// (a key press or a paste) already waited behind it.
struct KeyArrival {
  Instant at;
  bool more_typing = false;
};

// What a key that meets a guard is to the guard and to the box.
struct GuardedKey {
  KeyArrival arrival;
  GuardKeyKind kind = GuardKeyKind::kOther;  // a paste is kText
  bool box_key = false;                      // one of the box's keys other than Enter, Esc and Ctrl+C
  bool box_letter = false;                   // a box key that is a printable character
  bool view_key = false;                     // a box key that only shows more of what the box asks (scrolls, expands)
  bool box_text = false;                     // the box has a text field with the focus, which takes typing
  bool composer_field = false;               // the composer is the box's text field: only Enter and Esc answer
  bool composer_empty = false;               // no message is written
};

enum class KeyRoute : std::uint8_t {
  kBox,         // to the box (or, for a key the box does not take, where it goes anyway)
  kComposer,    // kept for the composer
  kTurn,        // turns the user to the box: it only picks what it names
  kRefuseSend,  // an Enter the box does not take: nothing is sent, the text stays
  kIgnore,      // answers nothing
  kHold,        // a letter of the box: held until it is clear whether typing goes on
};

// Where `key` goes, and what the guard notes of it.
KeyRoute decision_guard_route(DecisionKeyGuard& guard, const GuardedKey& key);

// The user turned back to the message: the keys the box took since the turn, to be given back to
// the message, and the turn ended. The caller puts the box's pick back to `pick_before` first.
std::vector<term::KeyEvent> turn_back_to_message(DecisionKeyGuard& guard);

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
// kBox when none does. A key kept for the composer after the user had turned to the box gives the
// turning key back to the composer first.
KeyRoute route_guarded_input(TuiApp& app, KeyActions& actions, const term::KeyEvent* key);

// A key that turns the user to the open box: it picks what it names, and nothing else; noted to be
// given back to the message if typing goes on.
void turn_to_box(TuiApp& app, const term::KeyEvent& key);

// A held letter meets what came after it (`next`, or a paste when `paste`; neither when its time
// passed): it goes to its box, or into the composer as typing. Nothing when no letter is held.
void settle_held_key(TuiApp& app, KeyActions& actions, const term::KeyEvent* next, bool paste);
// When a held letter, with nothing after it, goes to its box.
std::optional<Instant> held_key_due(const TuiApp& app);

// An Enter that would send while a box waits: the text stays, and the box's hint says so.
void refuse_send_for_box(TuiApp& app);

// Called after each frame reaches the terminal: starts the quiet of every armed box it showed, in
// the middle of typing when a written message was edited within kTypingLingers.
void note_decision_boxes_shown(TuiApp& app, Instant now);

// The head of a box's hint: "已为输入框保留 N 个键 · " once it kept keys for the composer; while a
// message is written and the user has not turned to the box, which keys turn to it ("按 ↑/↓ 转到此框
// · ", with `turn_keys`), after "Enter 未发送，" once it refused a send; "Enter 未发送 · " for a send
// refused otherwise, or "Enter 按早了，稍候再按 · " for one that came too early with nothing
// written; "已忽略 M 个提前按下的键 · " once it ignored other keys; else nothing.
std::string typed_ahead_note(const DecisionKeyGuard& guard, std::string_view turn_keys = "↑/↓");

}  // namespace tevra::tui::app
