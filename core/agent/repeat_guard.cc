#include "core/agent/repeat_guard.h"

namespace tevra::agent {

std::uint32_t RepeatGuard::note_answer(std::span<const NotedCall> calls) {
  bool progress = false;
  bool succeeded = false;
  for (const NotedCall& c : calls) {
    calls_.push({c.tool_name, c.args_hash, c.result_hash, c.stalled});
    if (c.stalled) continue;
    succeeded = succeeded || !c.is_error;
    if (!c.is_error || failures_seen_.emplace(c.tool_name, c.args_hash, c.result_hash).second) progress = true;
  }
  if (calls.empty()) return no_progress_;
  no_progress_ = progress ? 0 : no_progress_ + 1;
  fruitless_ = succeeded ? 0 : fruitless_ + 1;
  return no_progress_;
}

void RepeatGuard::reset() {
  calls_.clear();
  failures_seen_.clear();
  no_progress_ = 0;
  fruitless_ = 0;
}

}  // namespace tevra::agent
