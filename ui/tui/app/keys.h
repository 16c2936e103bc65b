// Key presses and pastes in the full-screen UI: which open box takes a key (by the table of boxes),
// the permission prompt's keys, and the composer: editing, submission, history recall, shell
// mode, paste placeholders and the global keys (cancel, exit, scrolling, mode cycling,
// toggles). The main loop calls these for every terminal event and carries out what they ask
// of it through `KeyActions`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/events.h"
#include "ui/term/event.h"
#include "ui/term/terminal.h"
#include "ui/tui/app/app.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui::app {

class KeyActions;

// A box's key map: handles one key press while the box is open.
using BoxKeyHandler = std::function<void(TuiApp&, KeyActions&, const term::KeyEvent&)>;

// The hand-offs to the loop: keys whose work needs the terminal, other programs or the agent's
// background hub, and the mouse. An empty hand-off only redraws.
struct KeyHooks {
  BoxKeyHandler background;   // Ctrl+B
  BoxKeyHandler editor;       // Ctrl+G
  BoxKeyHandler paste_image;  // Ctrl+V
  BoxKeyHandler copy_answer;  // Alt+Y
  BoxKeyHandler open_memory;  // the memory picker's Enter: opens the file or folder it chose
  std::function<void(TuiApp&, KeyActions&, const term::MouseEvent&)> mouse;
};

// What the key handler asks of the main loop.
class KeyActions {
 public:
  virtual ~KeyActions() = default;
  // Queues a command for the agent; commands go out in order as the channel takes them.
  virtual void send(protocol::AgentCommand command) = 0;
  // Raises the interrupt signal: the running turn stops.
  virtual void interrupt() = 0;
  // Draws a frame now, whatever the frame cap says.
  virtual void draw_now() = 0;
  // Starts the shutdown sequence once this key is handled.
  virtual void shutdown() = 0;
  // Clears the terminal, prints the transcript again, and repaints every cell next.
  virtual void reprint_transcript() = 0;
  // The next terminal event already read, without waiting; and putting one back in front.
  virtual std::optional<term::Event> take_queued_event() = 0;
  virtual void put_back_event(term::Event event) = 0;
  virtual term::Terminal& terminal() = 0;
  virtual const KeyHooks& hooks() const = 0;
  // How the key being handled arrived; none when the loop cannot tell (the key then counts as
  // arriving now, alone).
  virtual std::optional<KeyArrival> key_arrival() const { return std::nullopt; }
};

inline constexpr std::chrono::milliseconds kDoubleEscWindow{600};
inline constexpr std::chrono::seconds kDoubleCtrlCWindow{2};
inline constexpr std::size_t kPasteInlineLines = 5;
inline constexpr std::size_t kPasteInlineChars = 200;

// One key event (presses only; repeats and releases are dropped).
void handle_key_event(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);
// A key press past the checks of keys held down: to the box that guards its keys, or the composer.
// `pressed_again`: the same key was pressed just before it.
void handle_pressed_key(TuiApp& app, KeyActions& actions, const term::KeyEvent& key, Instant at, bool pressed_again);
// A bracketed paste.
void handle_paste(TuiApp& app, KeyActions& actions, std::string_view text);
// The Ctrl+C handling: deny an open permission prompt, else cancel what runs, else the double
// press that exits. Boxes that route Ctrl+C here call it too.
void handle_ctrl_c(TuiApp& app, KeyActions& actions);

// Typing that a decision box left to the composer: a key into the text area, or a paste, as if
// no box were open.
void keep_for_composer(TuiApp& app, KeyActions& actions, const term::KeyEvent& key);
// A key the guard let through (pressed at `at`): to the open box, or to the composer when the box
// passes it on; a key that answered the box is noted, so that it held down is no act.
void take_box_key(TuiApp& app, KeyActions& actions, const term::KeyEvent& key, Instant at);
void paste_into_composer(TuiApp& app, std::string_view text);

// True while a box that takes the composer's keys is open, or a compaction runs or waits.
bool overlay_open(const TuiApp& app);

void clear_composer(TuiApp& app);
// Replaces the composer by one holding `text`, the cursor at its end.
void replace_composer_text(TuiApp& app, std::string_view text);

// One notice line into the transcript, for what a key did: plain, or in the theme's error orange.
void push_notice_text(TuiApp& app, KeyActions& actions, std::string text);
void push_error_text(TuiApp& app, KeyActions& actions, std::string text);

}  // namespace tevra::tui::app
