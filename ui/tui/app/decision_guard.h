// The guard every decision box shares (the permission prompt, the question form, the compaction
// proposal, the plan decision, the plan-mode request, the folder-trust box): its state, which
// box's guard a key meets, whether the key is typing that goes on past the box's opening or an
// answer given after a pause, and the count of ignored keys at the head of the box's hint.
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

// A decision box the agent opens while the user may be typing must not take keys meant for the
// composer: it takes an answer only once the user has paused, no key having come for
// kDecisionKeyGuard since the box was first on screen and since the last key it ignored, however
// long the typing goes on. Armed by the event that opens the box; the first frame that shows it
// starts the pause.
inline constexpr std::chrono::milliseconds kDecisionKeyGuard{400};
struct DecisionKeyGuard {
  bool armed = false;
  std::optional<Instant> shown_at;
  std::optional<Instant> last_key;  // when the latest key it ignored came
  std::uint32_t dropped = 0;        // keys ignored, for the hint
};

// A key as a decision box's guard judges it: when it reached the program, and whether more typing
// (a key press or a paste) already waited behind it.
struct KeyArrival {
  Instant at;
  bool more_typing = false;
};

// True when the key must be ignored, and then counts it: the box is not on screen yet, or no pause
// of kDecisionKeyGuard separates the key from the box's first frame and from the last key the box
// ignored, or more typing already waits behind it. The first key after such a pause disarms the
// guard: from then on the box takes every key.
bool decision_guard_drops(DecisionKeyGuard& guard, KeyArrival key);

// The guard of the decision box the next key goes to, in the key handler's order; none when the
// key goes to something that decides nothing (the composer, a picker, a panel).
DecisionKeyGuard* active_decision_guard(TuiApp& app);

// For the key handler: true when the key (a paste when `key` is null) meets an armed guard that
// ignores it. Ctrl+C always passes: in a box it only ever denies or cancels.
bool decision_input_typed_ahead(TuiApp& app, KeyActions& actions, const term::KeyEvent* key);

// Called after each frame reaches the terminal: starts the pause of every armed box it showed.
void note_decision_boxes_shown(TuiApp& app, Instant now);

// "已忽略 N 个提前按下的键 · " once the guard has ignored keys, else nothing: the head of the hint.
std::string typed_ahead_note(const DecisionKeyGuard& guard);

}  // namespace tevra::tui::app
