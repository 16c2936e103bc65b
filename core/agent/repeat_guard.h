// What the turns of one task learn of tool calls that went nowhere, so that a model repeating
// itself is stopped: the stall check's window of the last calls, and the run of answers in a row
// that made no progress. Kept by the agent loop; read by the dispatcher and the tool phase.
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
};

class RepeatGuard {
 public:
  // Answers in a row without progress after which the turn ends.
  static constexpr std::uint32_t kNoProgressLimit = 3;

  CallHistory& calls() { return calls_; }

  // Notes the calls of one answer (in call order) and returns how many answers in a row made no
  // progress. An answer makes progress when one of its calls succeeded, or failed in a way not seen
  // before in this guard's life (a new refusal or error is something learnt); a stalled call and
  // a refusal or failure repeated word for word are not.
  std::uint32_t note_answer(std::span<const NotedCall> calls);

  // A fresh start: a prompt of the user's.
  void reset();

 private:
  CallHistory calls_;
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> failures_seen_;
  std::uint32_t no_progress_ = 0;
};

}  // namespace tevra::agent
