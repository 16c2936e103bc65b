// What the turns of one task learn of tool calls that went nowhere, so that a model repeating
// itself is stopped: the stall check's window of the last calls, the run of answers in a row
// that only repeated what went nowhere, and the run of answers in a row that made no progress:
// no call of them did something new, or they held no call at all. Kept by the agent loop; read by the dispatcher and the
// tool phase.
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
  // It ran without an error, yet its result shows it failed or found nothing (a command's non-zero
  // exit code, a batch read whose every file failed, a read of no line, a search without a
  // match): it taught the model no more than a failure does.
  bool went_nowhere = false;
  // Refused before it ran: by a rule, the user or the host, a hook, the stall check, or as an
  // unknown tool or unreadable input.
  bool refused = false;
  // It ran and only read (a read-class tool, a read-only command line).
  bool reads_only = false;
};

class RepeatGuard {
 public:
  // Answers in a row that only repeated refusals, failures or stalls word for word, after which
  // the turn ends: as many as the stall check's window of identical calls.
  static constexpr std::uint32_t kRepeatLimit = 3;
  // Answers in a row without progress after which the turn ends, however each differed from the
  // last: as many failures in a row as the shell's breaker takes before it refuses a command. A
  // call that ran and failed teaches the model something, and ordinary work has runs of them (a
  // guessed path, a missing file, an edit that did not match), so the count is above the
  // repeats' but still a handful of requests.
  static constexpr std::uint32_t kNoProgressLimit = 5;

  CallHistory& calls() { return calls_; }

  // Notes the calls of one answer (in call order). An answer makes progress only through a call
  // that did something new: one that ran without an error and is not identical, result
  // included, to a call noted before in this guard's life. A call refused, blocked, unknown or
  // failed (or that went nowhere though it ran) makes none, nor does a repeat with the same
  // result, whatever harmless calls the answer holds beside them; and an answer that holds a
  // refused call makes none through calls that only read, however new: a model that keeps trying
  // what it is refused while it looks around is not getting anywhere.
  void note_answer(std::span<const NotedCall> calls);
  // Notes an answer that held no call though it did not end the turn (its stop reason said
  // calls follow): whatever it said or thought, nothing ran, so it made no progress. Answers in
  // a row without progress count it like one whose every call went nowhere; `why` is what the
  // error that ends the turn names.
  void note_answer_without_call(std::string why);
  // Notes that a background agent started since the last reset has ended, and how (once per
  // task, however often it is told). A failed one is work that went nowhere: as many in a row as
  // answers without progress end the turn, and a wake turn that would start after them, unless an
  // answer made progress by other means, or an agent completed, in between.
  void note_helper_end(const std::string& task_id, bool failed, std::string why);
  // Background agents of this turn that failed in a row.
  std::uint32_t failed_helpers() const { return failed_helpers_; }
  // Answers in a row, up to the last noted, without progress.
  std::uint32_t no_progress() const { return no_progress_; }
  // Answers in a row, up to the last noted, whose every call repeated a refusal, failure or
  // stall seen before (a new refusal or error is something learnt, and so is a call that ran).
  std::uint32_t repeats() const { return repeats_; }
  // The last call that went nowhere, as "tool: why", for the error that ends the turn.
  const std::string& last_nowhere() const { return last_nowhere_; }
  // Whether the answers noted so far end the turn.
  bool exhausted() const {
    return repeats_ >= kRepeatLimit || no_progress_ >= kNoProgressLimit || failed_helpers_ >= kNoProgressLimit;
  }

  // A fresh start: a prompt of the user's.
  void reset();

 private:
  CallHistory calls_;
  // Every call noted since the last reset, by tool, arguments and result.
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen_;
  std::uint32_t no_progress_ = 0;
  std::uint32_t repeats_ = 0;
  std::uint32_t failed_helpers_ = 0;
  std::set<std::string> helpers_ended_;  // the task ids whose end was noted
  std::string last_nowhere_;
};

}  // namespace tevra::agent
