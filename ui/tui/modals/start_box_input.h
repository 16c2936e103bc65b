// The keys of a decision box shown before the full-screen UI runs (the folder-trust and
// file-faults boxes): judged by the decision guard like every box's keys. What is typed there is
// a message begun early: it is kept, with its edits, and the composer takes it once the UI runs.
// A letter of the box is held by waiting for what comes after it. Used by those boxes' loops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ui/term/event.h"
#include "ui/term/event_stream.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui {

class StartBoxInput {
 public:
  explicit StartBoxInput(term::EventStream& stream) : stream_(stream) {}

  // The next event, waiting at most `wait`: one read while a letter was held comes first.
  std::optional<term::Event> next(std::chrono::milliseconds wait);
  // Called after each frame: the box's quiet starts with the first.
  void shown();
  // Whether the box's key map takes `event`, a key or a paste just taken by next(); else it was
  // typing kept for the message, the turning key, or a key that answered nothing. `use`: what the
  // key does to the box.
  bool takes(const term::Event& event, app::BoxKeyUse use);
  const app::DecisionKeyGuard& guard() const { return guard_; }
  // Whether a message typed at the box waits for the composer.
  bool message() const { return guard_.kept > 0; }

 private:
  term::EventStream& stream_;
  app::DecisionKeyGuard guard_ = app::armed_decision_guard();
  std::optional<term::Event> put_aside_;
};

// What a key does to a start box: Up, Down, "1" and "2" pick; PageUp, PageDown (and, with
// `expands`, Ctrl+O) show more.
app::BoxKeyUse start_box_key_use(const term::KeyEvent& key, bool expands);

// What was typed into the boxes shown before the UI, in order: the UI's composer takes it.
void keep_typed_ahead(term::Event event);
std::vector<term::Event> take_typed_ahead();
// The Enter or Esc that answered the last box shown before the UI, and when: the UI takes it, so
// the key held down past the answer neither sends nor cancels there.
void note_start_box_answer(const term::KeyEvent& key, std::chrono::steady_clock::time_point at);
std::optional<std::pair<term::KeyEvent, std::chrono::steady_clock::time_point>> take_start_box_answer();

}  // namespace tevra::tui
