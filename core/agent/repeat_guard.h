// What the turns of one task learn of tool calls that went nowhere, so that a model repeating
// itself is stopped: the stall check's window of the last calls, the run of answers in a row
// that only repeated what went nowhere, and the run of answers in a row in which no call did
// anything, whatever they asked. Kept by the agent loop; read by the dispatcher and the tool
// phase.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include "core/agent/agent_config.h"

namespace tevra::agent {

// One call of an answer as the guard notes it.
struct NotedCall {
  std::string tool_name;
  std::uint64_t args_hash = 0;
  std::uint64_t result_hash = 0;
  bool is_error = false;  // refused, blocked, unknown, bad input or failed
  bool stalled = false;   // refused by the stall check itself
  std::string reason;     // why it went nowhere, for the error that ends the turn (empty when it ran)
};

class RepeatGuard {
 public:
  // Answers in a row without progress after which the turn ends: as many as the stall check's
  // window of identical calls.
  static constexpr std::uint32_t kNoProgressLimit = 3;
  // Answers in a row in which every call was refused, blocked, failed or unknown, however each
  // differed from the last, after which the turn ends: as many failures in a row as the shell's
  // breaker takes before it refuses a command. A call that ran and failed teaches the model
  // something, and ordinary work has runs of them (a guessed path, a missing file, an edit that
  // did not match), so the count is above the repeats' but still a handful of requests.
  static constexpr std::uint32_t kFruitlessLimit = 5;

  CallHistory& calls() { return calls_; }

  // Notes the calls of one answer (in call order) and returns how many answers in a row made no
  // progress. An answer makes progress when one of its calls succeeded, or failed in a way not seen
  // before in this guard's life (a new refusal or error is something learnt); a stalled call and
  // a refusal or failure repeated word for word are not.
  std::uint32_t note_answer(std::span<const NotedCall> calls);
  // Answers in a row, up to the last noted, in which no call succeeded (new failures included).
  std::uint32_t fruitless() const { return fruitless_; }
  // Whether the answers noted so far end the turn.
  bool exhausted() const { return no_progress_ >= kNoProgressLimit || fruitless_ >= kFruitlessLimit; }

  // A fresh start: a prompt of the user's.
  void reset();

 private:
  CallHistory calls_;
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> failures_seen_;
  std::uint32_t no_progress_ = 0;
  std::uint32_t fruitless_ = 0;
};

}  // namespace tevra::agent
