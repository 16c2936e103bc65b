/*
 * Judges the answers of a task and keeps the counts that can end a turn. note_answer compares an
 * answer's calls with those in seen_ and moves the progress and repeat counts separately; the
 * other two notes touch no_progress_ or failed_helpers_ alone. All three may replace
 * last_nowhere_, so it follows the latest trouble told.
 */
#include "core/agent/repeat_guard.h"

#include <algorithm>

#include "core/tool_traits/tool_traits.h"

namespace tevra::agent {

using tools::kDispatchTool;

void RepeatGuard::note_answer(std::span<const NotedCall> calls) {
  if (calls.empty()) return;
  bool progress = false;
  bool progress_besides_helpers = false;
  bool learnt = false;
  // Worked out before the loop, so that a refusal discounts new reads placed ahead of it too.
  const bool refused_beside = std::any_of(calls.begin(), calls.end(),
                                          [](const NotedCall& c) { return c.refused || c.stalled; });
  // What the error names: the answer's last failure, else its last repeat.
  std::string failure;
  std::string repeat;
  for (const NotedCall& c : calls) {
    calls_.push({c.tool_name, c.args_hash, c.result_hash, c.stalled});
    const bool first_time = seen_.emplace(c.tool_name, c.args_hash, c.result_hash).second;
    const bool nowhere = c.is_error || c.stalled || c.went_nowhere;
    if (!nowhere && first_time && !(refused_beside && c.reads_only)) {
      progress = true;
      if (c.tool_name != kDispatchTool) progress_besides_helpers = true;
    }
    // A successful repeat still counts as learnt: the same `sleep` six times takes no_progress_ to
    // 5 while repeats_ stays 0.
    if (!c.stalled && (!(c.is_error || c.went_nowhere) || first_time)) learnt = true;
    if (nowhere) {
      failure = c.tool_name + ": " + (c.reason.empty() ? std::string("it failed") : c.reason);
    } else if (!first_time) {
      repeat = c.tool_name + ": the same call again, with the same result";
    }
  }
  if (!failure.empty() || !repeat.empty()) last_nowhere_ = failure.empty() ? repeat : failure;
  no_progress_ = progress ? 0 : no_progress_ + 1;
  repeats_ = learnt ? 0 : repeats_ + 1;
  // Dispatching a helper does not clear failed helpers; otherwise a loop of dispatch and failure
  // would reset the count each round.
  if (progress_besides_helpers) failed_helpers_ = 0;
}

void RepeatGuard::note_answer_without_call(std::string why) {
  // Not a repeat of anything (it called nothing), and nothing learnt: the run of repeats stands.
  ++no_progress_;
  last_nowhere_ = std::move(why);
}

void RepeatGuard::note_helper_end(const std::string& task_id, bool failed, std::string why) {
  if (!helpers_ended_.insert(task_id).second) return;
  if (!failed) {
    failed_helpers_ = 0;
    return;
  }
  ++failed_helpers_;
  last_nowhere_ = std::move(why);
}

void RepeatGuard::reset() {
  calls_.clear();
  seen_.clear();
  no_progress_ = 0;
  repeats_ = 0;
  failed_helpers_ = 0;
  helpers_ended_.clear();
  last_nowhere_.clear();
}

}  // namespace tevra::agent
