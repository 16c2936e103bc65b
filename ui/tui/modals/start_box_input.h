// The keys of a decision box shown before the full-screen UI runs (the folder-trust and
// file-faults boxes): judged by the decision guard like every box's keys, with no composer to keep
// typing for (it is ignored), and a letter of the box held by waiting for what comes after it.
// Used by those boxes' loops.
#pragma once

#include <chrono>
#include <optional>

#include "ui/term/event.h"
#include "ui/term/event_stream.h"
#include "ui/tui/app/decision_guard.h"

namespace tevra::tui {

class StartBoxInput {
 public:
  explicit StartBoxInput(term::EventStream& stream) : stream_(stream) {}

  // The next event, waiting at most `wait`: one read while a letter was held comes first.
  std::optional<term::Event> next(std::chrono::milliseconds wait);
  // Called after each frame: the box's quiet starts with the first.
  void shown();
  // Whether the box takes `event`, a key or a paste just taken by next(); else it is typing that
  // goes on, or a key in the middle of it, and answers nothing. `letter`: a printable key that is
  // one of the box's own keys.
  bool takes(const term::Event& event, bool letter);
  // Keys that answered nothing, for the hint.
  std::uint32_t ignored() const { return guard_.ignored + guard_.kept; }

 private:
  term::EventStream& stream_;
  app::DecisionKeyGuard guard_ = app::armed_decision_guard();
  std::optional<term::Event> put_aside_;
};

}  // namespace tevra::tui
