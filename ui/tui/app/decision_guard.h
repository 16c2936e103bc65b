// The guard every decision box shares (the permission prompt, the question form, the compaction
// proposal, the plan decision, the plan-mode request, the folder-trust and file-faults boxes):
// its state, the table of every key kind the terminal's decoder gives and what each is to a box,
// which box's guard a key meets, where a key that meets it goes (into the box, kept for the
// composer, turning the user to the box or back, a send refused, ignored, or held a moment to see
// whether typing goes on), the letter so held, and the notes at the head of the box's hint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "ui/term/event.h"

namespace tevra::tui::app {

struct TuiApp;
class KeyActions;

using Instant = async::Clock::TimePoint;

// A decision box the agent opens while the user may be typing is answered only on purpose.
//
// While a message is written or waiting in the composer, every key that writes, edits, moves in
// or sends a message is the message's, at any pause: it goes into the composer, and an Enter
// sends nothing while the box waits (one with typing queued behind it, or coming within kPasteGap
// after it, is a paste's line break, kept as one; one held down is neither). The user turns to the box with the turning key (Ctrl+S, a key
// no message uses), which the box's hint names beside the note that a message waits; once turned,
// the box's keys answer it, and the turning key, or typing, turns back to the message.
//
// With no message, a box takes a key of its own only once it has been on screen, and no key that
// answered nothing has come, for kDecisionKeyGuard, and never a key with typing queued behind it;
// a letter of the box waits that long to see whether typing goes on behind it.
//
// A key held down answers nothing: one the terminal reports as a repeat, or one that comes again
// within kRepeatWindow of the same key that answered nothing (its first repeat comes up to that
// long after the press, the later ones faster). An Enter or Esc within kRepeatWindow of the same
// key pressed before, wherever that press went (it may have sent the message just before the box
// opened), waits kRepeatPace: the same key again in that time is its repeat (a key held down
// repeats at least five times a second), and neither answers.
inline constexpr std::chrono::milliseconds kDecisionKeyGuard{400};
inline constexpr std::chrono::milliseconds kRepeatWindow{1100};
inline constexpr std::chrono::milliseconds kRepeatPace{200};
// A terminal that types a paste as keys may write it in pieces: an Enter of a waiting message with
// more typing this close behind it is the paste's line break, kept in the message.
inline constexpr std::chrono::milliseconds kPasteGap{50};

// The key that turns the user from a waiting message to the box and back, as the hints name it.
inline constexpr std::string_view kTurnKeyName = "Ctrl+S";
bool is_turn_key(const term::KeyEvent& key);

struct DecisionKeyGuard {
  bool armed = false;        // the box guards its keys: set as it opens
  std::uint64_t serial = 0;  // tells this box from a later one in the same place
  std::optional<Instant> shown_at;
  std::optional<Instant> last_key;               // the latest key that answered nothing: the quiet starts there
  std::optional<term::KeyEvent> last_key_event;  // that key, to tell it held down
  std::optional<Instant> last_typed;             // the latest key typed into the composer as the box's field
  bool turned = false;                           // a message waits and the user turned to the box
  bool at_box = false;                           // the user worked the box with its keys: its field takes typing
  bool into_box = false;                         // the typing of the current burst goes into the box's text field
  bool send_refused = false;                     // an Enter the box did not take sent nothing
  bool early_enter = false;                      // an Enter came before the box could take one, nothing written
  std::uint32_t kept = 0;                        // keys kept for the composer (at a start box: the message)
  std::uint32_t ignored = 0;                     // other keys that answered nothing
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
  kTurn,    // the turning key: between a waiting message and the box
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
  std::optional<term::KeyEvent> key;         // none for a paste
  bool box_key = false;                      // one of the box's keys other than Enter, Esc and Ctrl+C
  bool box_letter = false;                   // a box key that is a printable character
  bool view_key = false;                     // a box key that only shows more of what the box asks (scrolls, expands)
  bool box_text = false;                     // the box has a text field with the focus, which takes typing
  bool composer_field = false;               // the composer is the box's text field: only Enter and Esc answer
  bool composer_empty = false;               // nothing is written in the composer
  bool message = false;                      // a message waits in the composer (not the box's own text)
  bool pressed_again = false;                // the same key was pressed within kRepeatWindow before it
};

enum class KeyRoute : std::uint8_t {
  kBox,         // to the box (or, for a key the box does not take, where it goes anyway)
  kComposer,    // kept for the composer
  kTurn,        // the user turned to the box (or back to the message): nothing else
  kRefuseSend,  // an Enter the box does not take: nothing is sent, the text stays
  kIgnore,      // answers nothing
  kHold,        // held until what follows it tells: a letter of the box, an Enter or Esc pressed again,
                // an Enter of a waiting message
};

// Where `key` goes, and what the guard notes of it.
KeyRoute decision_guard_route(DecisionKeyGuard& guard, const GuardedKey& key);

// A key held until what follows it tells what it is.
struct HeldBoxKey {
  enum class Why : std::uint8_t {
    kLetter,       // a letter of the box: typing goes on behind it, or it is the box's
    kAnswer,       // an Enter or Esc pressed again: its own repeat follows, or it answers
    kAfterAnswer,  // the Enter or Esc that answered a box, again: its repeat follows, or it is a key
    kLineBreak,    // an Enter of a waiting message: a paste goes on behind it, or it sends nothing
  };
  term::KeyEvent key;
  Instant at;
  std::uint64_t serial = 0;  // of the guard that held it
  Why why = Why::kLetter;
};

// Whether a letter held at `held` became typing by what came next: a key or paste `gap` later
// (none: the time passed alone). Typing, Enter, Esc or Ctrl+C close behind it make it typing; a
// cursor key or the passing of kDecisionKeyGuard leave it the box's.
bool held_letter_is_typing(const term::KeyEvent* next, bool paste, std::chrono::nanoseconds gap);

// The guard of the decision box the next key goes to, in the key handler's order; none when the
// key goes to something that decides nothing (the composer, a picker, a panel).
DecisionKeyGuard* active_decision_guard(TuiApp& app);

// Whether a message waits in the composer while the box of `guard` is open: written text that is
// not the box's own answer.
bool message_waits(const TuiApp& app, const DecisionKeyGuard& guard);

// For the key handler: where a key (a paste when `key` is null) goes while a box guards its keys;
// kBox when none does.
// `pressed_again`: the same key was pressed within kRepeatWindow before it (note_key_pressed).
KeyRoute route_guarded_input(TuiApp& app, KeyActions& actions, const term::KeyEvent* key, bool pressed_again = false);

// A held key meets what came after it (`next`, or a paste when `paste`; neither when its time
// passed): it goes to its box; or a letter goes into the composer as typing, and an Enter or Esc
// followed by itself (its repeat) answers nothing. Nothing when no key is held.
void settle_held_key(TuiApp& app, KeyActions& actions, const term::KeyEvent* next, bool paste);
// When a held letter, with nothing after it, goes to its box.
std::optional<Instant> held_key_due(const TuiApp& app);

// An Enter that would send while a box waits: the text stays, and the box's hint says so.
void refuse_send_for_box(TuiApp& app);

// Called after each frame reaches the terminal: starts the quiet of every armed box it showed.
void note_decision_boxes_shown(TuiApp& app, Instant now);

// A key the terminal reports as a repeat: no act, but the box's quiet starts anew, as for a key
// held down on a terminal that does not say so.
void note_repeated_key(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);

// A key pressed, and when; for the key that answered a box, whether it was seen held down since.
struct PressedKey {
  term::KeyEvent key;
  Instant at;
  bool streaming = false;
};
// Every key press, wherever it goes. Returns whether the same key was pressed within kRepeatWindow
// before it (it answered nothing, sent a message or came before the box).
bool note_key_pressed(TuiApp& app, const term::KeyEvent& key, Instant at);

// After a box took `key` (Enter or Esc) as its answer: the same key held down is no act, wherever it
// would go (the composer would send the message, or cancel the turn). `repeat_of_answer` tells (and
// notes) what a key is to it.
void note_box_answered(TuiApp& app, const term::KeyEvent& key, Instant at);
enum class AnswerRepeat : std::uint8_t {
  kNone,  // another key, or the key let go: handled as any key is
  kHold,  // the same key again within kRepeatWindow: held to see whether its own repeat follows
  kDrop,  // the key seen held down: no act
};
AnswerRepeat repeat_of_answer(TuiApp& app, const term::KeyEvent& key, Instant at);
// Whether `key` at `at` is `before`, pressed at `before_at`, again within kRepeatWindow.
bool held_down(const term::KeyEvent& before, Instant before_at, const term::KeyEvent& key, Instant at);

// The head of a box's hint. While a message waits: "输入框有未发送的消息 · Ctrl+S 转到此框 · ",
// after "Enter 未发送 · " once a send was refused; once turned to the box, "输入框的消息还在 ·
// Ctrl+S 回到消息 · ". With
// no message: "Enter 按早了，稍候再按 · " for an Enter that came too early, or "Enter 未发送 · ";
// "已忽略 M 个提前按下的键 · " once it ignored other keys; else nothing.
std::string typed_ahead_note(const DecisionKeyGuard& guard, bool message);

}  // namespace tevra::tui::app
