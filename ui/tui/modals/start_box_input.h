// The keys of a decision box shown before the full-screen UI runs (the folder-trust and
// file-faults boxes): judged by the decision guard like every box's keys. What is typed there is
// a message begun early: it is kept, with its edits, and the composer takes it once the UI runs.
// A letter of the box is held by waiting for what comes after it. Used by those boxes' loops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "ui/term/event.h"
#include "ui/term/event_stream.h"
#include "ui/tui/app/boxes.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui {

class StartBoxInput {
 public:
  // The answer a key names (a digit), when it names one the box offers now.
  using Names = std::function<std::optional<std::size_t>(const term::KeyEvent&)>;
  // `pick`: the box's highlighted answer, which a key that names one sets when it turns the user to
  // the box while a message is written (and puts back when typing goes on).
  StartBoxInput(term::EventStream& stream, std::size_t& pick, Names names)
      : stream_(stream), pick_(pick), names_(std::move(names)) {}

  // The next event, waiting at most `wait`: one read while a letter was held comes first.
  std::optional<term::Event> next(std::chrono::milliseconds wait);
  // Called after each frame: the box's quiet starts with the first.
  void shown();
  // Whether the box's key map takes `event`, a key or a paste just taken by next(); else it was
  // typing kept for the message, a key that turned the user to the box, or one that answered
  // nothing. `use`: what the key does to the box.
  bool takes(const term::Event& event, app::BoxKeyUse use);
  const app::DecisionKeyGuard& guard() const { return guard_; }

 private:
  void keep(const term::Event& event);
  void turn(const term::KeyEvent& key);

  term::EventStream& stream_;
  std::size_t& pick_;
  Names names_;
  app::DecisionKeyGuard guard_ = app::armed_decision_guard();
  std::optional<term::Event> put_aside_;
};

// The keys that turn the user to a start box while a message is written, for its hint.
inline constexpr std::string_view kStartBoxTurnKeys = "↑/↓ 或 1/2";
// What a key does to a start box: Up, Down, "1" and "2" pick; PageUp, PageDown (and, with
// `expands`, Ctrl+O) show more.
app::BoxKeyUse start_box_key_use(const term::KeyEvent& key, bool expands);

// What was typed into the boxes shown before the UI, in order: the UI's composer takes it.
void keep_typed_ahead(term::Event event);
std::vector<term::Event> take_typed_ahead();

}  // namespace tevra::tui
